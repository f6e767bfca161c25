// The building blocks of the configuration's schema. Each table of the file lists its keys
// with their type, their range and where a value goes; the reader walks a parsed file
// against that list and reports every mistake (unknown key, key in the wrong table, wrong
// type, value out of range) with its file, line and column. Each key also says when a
// changed value takes effect: at the next reload, or only at the next start. Included by
// config.cc only.
#pragma once

#include <toml++/toml.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lanzhou::server::config_schema {

// The mistakes found in one file, each with its place.
class Problems {
 public:
  // `source`: the file's path, or empty for a text without one.
  explicit Problems(std::string source) : source_(std::move(source)) {}

  void At(const toml::source_region& where, const std::string& what) {
    std::string place;
    if (source_.empty()) {
      place = "line " + std::to_string(where.begin.line) + ", column " +
              std::to_string(where.begin.column);
    } else {
      place = source_ + ":" + std::to_string(where.begin.line) + ":" +
              std::to_string(where.begin.column);
    }
    lines_.push_back(place + ": " + what);
  }
  void Add(const std::string& what) {
    lines_.push_back(source_.empty() ? what : source_ + ": " + what);
  }
  bool empty() const { return lines_.empty(); }
  // One mistake per line.
  std::string Text() const {
    std::string out;
    for (const std::string& l : lines_) out += (out.empty() ? "" : "\n") + l;
    return out;
  }

 private:
  const std::string source_;
  std::vector<std::string> lines_;
};

// When a changed value takes effect.
enum class Applies {
  kOnReload,  // at the next reload (SIGHUP)
  kAtStart,   // only at the next start: a reload keeps the running value and says so
};

// One key of a table whose values go into a T. `read` stores the node's value and returns
// what is wrong with it ("has the wrong type (it must be a whole number)"), empty when nothing
// is; `value` compares and copies its value between two Ts.
template <typename T>
struct Key {
  using Read = std::function<std::string(const toml::node&, T*)>;
  using Same = std::function<bool(const T&, const T&)>;
  using Copy = std::function<void(const T& from, T* to)>;
  // Where a key's value is in a T: whether two hold the same, and a copy from one to another.
  struct Value {
    Same same;
    Copy copy;
  };
  Key(std::string key_name, Read key_read, Value key_value)
      : name(std::move(key_name)),
        read(std::move(key_read)),
        same(std::move(key_value.same)),
        copy(std::move(key_value.copy)) {}

  // The same key, its changes taking effect only at the next start.
  Key AtStartOnly() && {
    applies = Applies::kAtStart;
    return std::move(*this);
  }

  std::string name;
  Read read;
  Same same;
  Copy copy;
  Applies applies = Applies::kOnReload;
};

// The value of a key kept in `field`.
template <typename T, typename M>
typename Key<T>::Value Field(M T::*field) {
  return {[=](const T& a, const T& b) { return a.*field == b.*field; },
          [=](const T& from, T* to) { to->*field = from.*field; }};
}

// The keys of `keys` that take effect at start only, as "LABEL key".
template <typename T>
std::vector<std::string> AppliedAtStart(const std::vector<Key<T>>& keys, const std::string& label) {
  std::vector<std::string> out;
  for (const Key<T>& k : keys) {
    if (k.applies == Applies::kAtStart) out.push_back(label + " " + k.name);
  }
  return out;
}

// Whether `a` and `b` hold the same value of every key of `keys`.
template <typename T>
bool SameKeys(const std::vector<Key<T>>& keys, const T& a, const T& b) {
  return std::all_of(keys.begin(), keys.end(), [&](const Key<T>& k) { return k.same(a, b); });
}

// The values in `next` of the keys that take effect at start only, set back to `running`'s.
template <typename T>
void KeepAtStartOnly(const std::vector<Key<T>>& keys, const T& running, T* next) {
  for (const Key<T>& k : keys) {
    if (k.applies == Applies::kAtStart) k.copy(running, next);
  }
}

// Those of them whose values differ between `running` and `next`, added to `out`.
template <typename T>
void ChangedAtStartOnly(const std::vector<Key<T>>& keys, const std::string& label, const T& running,
                        const T& next, std::vector<std::string>* out) {
  for (const Key<T>& k : keys) {
    if (k.applies == Applies::kAtStart && !k.same(running, next)) {
      out->push_back(label + " " + k.name);
    }
  }
}

// A whole number from `min` to `max`, stored in an integer member.
template <typename T, typename M>
Key<T> Integer(const char* name, M T::*field, std::int64_t min, std::int64_t max) {
  return {name,
          [=](const toml::node& n, T* out) -> std::string {
            const auto* v = n.as_integer();
            if (!v) return "has the wrong type (it must be a whole number)";
            if (v->get() < min || v->get() > max) {
              return "is " + std::to_string(v->get()) + "; it must be from " + std::to_string(min) +
                     " to " + std::to_string(max);
            }
            out->*field = static_cast<M>(v->get());
            return "";
          },
          Field(field)};
}

// A number (whole or not) from `min` to `max`, stored where `field` says.
template <typename T>
Key<T> Real(const char* name, std::function<double&(T&)> field, double min, double max) {
  return {name,
          [=](const toml::node& n, T* out) -> std::string {
            const std::optional<double> v = n.is_number() ? n.value<double>() : std::nullopt;
            if (!v) return "has the wrong type (it must be a number)";
            if (!(*v >= min && *v <= max)) {
              return "is " + std::to_string(*v) + "; it must be from " + std::to_string(min) +
                     " to " + std::to_string(max);
            }
            field(*out) = *v;
            return "";
          },
          // `field` only reads through the T it is given here.
          typename Key<T>::Value{
              [=](const T& a, const T& b) {
                return field(const_cast<T&>(a)) == field(const_cast<T&>(b));
              },
              [=](const T& from, T* to) { field(*to) = field(const_cast<T&>(from)); }}};
}

// A text; `check`, when given, says whether its form is right.
template <typename T>
Key<T> Text(const char* name, std::string T::*field,
            bool (*check)(std::string_view, std::string*) = nullptr) {
  return {name,
          [=](const toml::node& n, T* out) -> std::string {
            const auto* v = n.as_string();
            if (!v) return "has the wrong type (it must be a text in quotes)";
            std::string why;
            if (check && !check(v->get(), &why)) return "is not valid: " + why;
            out->*field = v->get();
            return "";
          },
          Field(field)};
}

// A list of texts, at least one unless `may_be_empty`; `check`, when given, says whether
// each one's form is right.
template <typename T>
Key<T> TextList(const char* name, std::vector<std::string> T::*field,
                bool (*check)(std::string_view, std::string*) = nullptr,
                bool may_be_empty = false) {
  return {name,
          [=](const toml::node& n, T* out) -> std::string {
            const auto* list = n.as_array();
            if (!list) return "has the wrong type (it must be a list of texts in [ ])";
            if (list->empty() && !may_be_empty) return "is empty";
            std::vector<std::string> values;
            for (const toml::node& item : *list) {
              const auto* v = item.as_string();
              if (!v) return "has the wrong type (every entry must be a text in quotes)";
              std::string why;
              if (check && !check(v->get(), &why)) return "is not valid: " + why;
              values.push_back(v->get());
            }
            out->*field = std::move(values);
            return "";
          },
          Field(field)};
}
template <typename T>
Key<T> Flag(const char* name, bool T::*field) {
  return {name,
          [=](const toml::node& n, T* out) -> std::string {
            const auto* v = n.as_boolean();
            if (!v) return "has the wrong type (it must be true or false)";
            out->*field = v->get();
            return "";
          },
          Field(field)};
}

// One of a few texts, each standing for a value.
template <typename T, typename M>
Key<T> Choice(const char* name, M T::*field, std::vector<std::pair<std::string, M>> choices) {
  return {name,
          [=](const toml::node& n, T* out) -> std::string {
            std::string listed;
            for (const auto& [text, value] : choices) {
              listed += (listed.empty() ? "\"" : ", \"") + text + "\"";
            }
            const auto* v = n.as_string();
            if (v) {
              for (const auto& [text, value] : choices) {
                if (v->get() == text) {
                  out->*field = value;
                  return "";
                }
              }
            }
            return "must be one of " + listed;
          },
          Field(field)};
}

// A key that is known but never accepted; `why` says what to do instead.
template <typename T>
Key<T> Refused(const char* name, std::string why) {
  return {name, [=](const toml::node&, T*) -> std::string { return why; },
          typename Key<T>::Value{[](const T&, const T&) { return true; }, [](const T&, T*) {}}};
}

// Edit distance, to suggest the key an unknown one was meant to be.
inline size_t Distance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1] ? 1 : 0)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The tables of a file whose settings go into a Root.
template <typename Root>
class Schema {
 public:
  struct Section {
    std::string name;               // the table's name in the file
    std::string label;              // how messages name it: "[server]", "[[statements]]"
    std::vector<std::string> keys;  // for hints about misplaced keys
    std::function<void(const toml::node&, const Schema&, Root*, Problems*)> read;
    std::vector<std::string> at_start;  // its keys that take effect at start only, labelled
    // Adds to the list those of them whose values differ between two Roots.
    std::function<void(const Root&, const Root&, std::vector<std::string>*)> changed_at_start;
    // Sets them back in the second Root to their values in the first.
    std::function<void(const Root&, Root*)> keep_at_start;
  };

  explicit Schema(std::vector<Section> sections) : sections_(std::move(sections)) {}

  // Reads every known table of `root` into `out`; every mistake goes to `problems`.
  void Read(const toml::table& root, Root* out, Problems* problems) const {
    for (auto&& [key, node] : root) {
      const std::string name(key.str());
      const bool known = std::any_of(sections_.begin(), sections_.end(),
                                     [&](const Section& s) { return s.name == name; });
      if (known) continue;
      const std::string home = HomeOf(name, "");
      problems->At(key.source(),
                   home.empty() ? "unknown table [" + name + "]"
                                : "key \"" + name + "\" outside any table; it belongs in " + home);
    }
    for (const Section& s : sections_) {
      if (const toml::node* n = root.get(s.name)) s.read(*n, *this, out, problems);
    }
  }

  // Every key that takes effect at start only, as "[table] key" or "[table.NAME] key".
  std::vector<std::string> AppliedAtStart() const {
    std::vector<std::string> out;
    for (const Section& s : sections_) out.insert(out.end(), s.at_start.begin(), s.at_start.end());
    return out;
  }

  // Those whose values differ between `running` and `next`, named as the file names them
  // ("[server] max_threads", "[databases.qvxf] pool_size").
  std::vector<std::string> ChangedAtStartOnly(const Root& running, const Root& next) const {
    std::vector<std::string> out;
    for (const Section& s : sections_) s.changed_at_start(running, next, &out);
    return out;
  }

  // Sets every key that takes effect at start only back in `next` to its value in `running`.
  void KeepAtStartOnly(const Root& running, Root* next) const {
    for (const Section& s : sections_) s.keep_at_start(running, next);
  }

  // Reads the keys of `table` into `out`; `label` names the table in messages, `section`
  // is the label of its section.
  template <typename T>
  void ReadKeys(const toml::table& table, const std::string& label, const std::string& section,
                const std::vector<Key<T>>& keys, T* out, Problems* problems) const {
    for (auto&& [key, node] : table) {
      const std::string name(key.str());
      const auto it =
          std::find_if(keys.begin(), keys.end(), [&](const Key<T>& k) { return k.name == name; });
      if (it == keys.end()) {
        problems->At(key.source(),
                     "unknown key \"" + name + "\" in " + label + Hint(name, section));
        continue;
      }
      const std::string why = it->read(node, out);
      if (!why.empty()) problems->At(node.source(), "\"" + name + "\" in " + label + " " + why);
    }
  }

 private:
  // The other section that knows `key`, or empty.
  std::string HomeOf(const std::string& key, const std::string& not_label) const {
    for (const Section& s : sections_) {
      if (s.label != not_label && std::find(s.keys.begin(), s.keys.end(), key) != s.keys.end()) {
        return s.label;
      }
    }
    return "";
  }

  // "; it belongs in [x]" for a misplaced key, " (did you mean "y"?)" for a misspelt one.
  std::string Hint(const std::string& key, const std::string& label) const {
    const std::string home = HomeOf(key, label);
    if (!home.empty()) return "; it belongs in " + home;
    for (const Section& s : sections_) {
      if (s.label != label) continue;
      for (const std::string& k : s.keys) {
        if (Distance(k, key) <= 2) return " (did you mean \"" + k + "\"?)";
      }
    }
    return "";
  }

  const std::vector<Section> sections_;
};

// [name]: one table whose keys go straight into the Root.
template <typename Root>
typename Schema<Root>::Section Table(const char* name, std::vector<Key<Root>> keys) {
  std::vector<std::string> names;
  for (const Key<Root>& k : keys) names.push_back(k.name);
  const std::string label = std::string("[") + name + "]";
  return {name,
          label,
          names,
          [=](const toml::node& n, const Schema<Root>& schema, Root* out, Problems* problems) {
            if (const toml::table* t = n.as_table()) {
              schema.ReadKeys(*t, label, label, keys, out, problems);
            } else {
              problems->At(n.source(), label + " must be a table");
            }
          },
          AppliedAtStart(keys, label),
          [=](const Root& running, const Root& next, std::vector<std::string>* out) {
            ChangedAtStartOnly(keys, label, running, next, out);
          },
          [=](const Root& running, Root* next) { KeepAtStartOnly(keys, running, next); }};
}

// [name.NAME]: tables by name, each read into a T of a map of the Root. `start` fills in a
// T's defaults that depend on its name; `check` returns what is wrong with a whole entry.
template <typename Root, typename T>
typename Schema<Root>::Section NamedTables(
    const char* name, std::map<std::string, T> Root::*field, std::vector<Key<T>> keys,
    std::function<void(const std::string&, T*)> start,
    std::function<std::string(const T&, const Root&)> check) {
  std::vector<std::string> names;
  for (const Key<T>& k : keys) names.push_back(k.name);
  const std::string label = std::string("[") + name + ".NAME]";
  return {name,
          label,
          names,
          [=](const toml::node& n, const Schema<Root>& schema, Root* out, Problems* problems) {
            const toml::table* all = n.as_table();
            if (!all) {
              problems->At(n.source(), std::string("[") + name + "] must hold tables " + label);
              return;
            }
            for (auto&& [key, node] : *all) {
              const std::string entry(key.str());
              const std::string entry_label = std::string("[") + name + "." + entry + "]";
              const toml::table* t = node.as_table();
              if (!t) {
                problems->At(key.source(), entry_label + " must be a table");
                continue;
              }
              T value;
              start(entry, &value);
              schema.ReadKeys(*t, entry_label, label, keys, &value, problems);
              const std::string why = check(value, *out);
              if (!why.empty()) problems->At(t->source(), entry_label + ": " + why);
              (out->*field)[entry] = std::move(value);
            }
          },
          AppliedAtStart(keys, label),
          [=](const Root& running, const Root& next, std::vector<std::string>* out) {
            // Entries in both: a new entry starts with its values, a removed one is gone.
            for (const auto& [entry, value] : running.*field) {
              const auto it = (next.*field).find(entry);
              if (it == (next.*field).end()) continue;
              ChangedAtStartOnly(keys, std::string("[") + name + "." + entry + "]", value,
                                 it->second, out);
            }
          },
          [=](const Root& running, Root* next) {
            for (auto& [entry, value] : next->*field) {
              const auto it = (running.*field).find(entry);
              if (it != (running.*field).end()) KeepAtStartOnly(keys, it->second, &value);
            }
          }};
}

// [[name]]: an array of tables, each read into a T of a vector of the Root.
template <typename Root, typename T>
typename Schema<Root>::Section ArrayOfTables(
    const char* name, std::vector<T> Root::*field, std::vector<Key<T>> keys,
    std::function<std::string(const T&, const Root&)> check) {
  std::vector<std::string> names;
  for (const Key<T>& k : keys) names.push_back(k.name);
  const std::string label = std::string("[[") + name + "]]";
  return {name,
          label,
          names,
          [=](const toml::node& n, const Schema<Root>& schema, Root* out, Problems* problems) {
            const toml::array* list = n.as_array();
            if (!list) {
              problems->At(n.source(),
                           name + std::string(" must be written as ") + label + " tables");
              return;
            }
            for (const toml::node& item : *list) {
              const toml::table* t = item.as_table();
              if (!t) {
                problems->At(item.source(), "every " + label + " entry must be a table");
                continue;
              }
              T value;
              schema.ReadKeys(*t, label, label, keys, &value, problems);
              const std::string why = check(value, *out);
              if (!why.empty()) problems->At(t->source(), label + ": " + why);
              (out->*field).push_back(std::move(value));
            }
          },
          AppliedAtStart(keys, label),
          [=](const Root& running, const Root& next, std::vector<std::string>* out) {
            const auto& a = running.*field;
            const auto& b = next.*field;
            for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
              ChangedAtStartOnly(keys, label, a[i], b[i], out);
            }
          },
          [=](const Root& running, Root* next) {
            const auto& a = running.*field;
            auto& b = next->*field;
            for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
              KeepAtStartOnly(keys, a[i], &b[i]);
            }
          }};
}

}  // namespace lanzhou::server::config_schema
