#include "web/multipart.h"

#include "web/text_helpers.h"

namespace lanzhou {

CWString UploadFileName(const CWString& path) {
  const std::size_t cut = path.find_last_of(u"/\\");
  return cut == CWString::npos ? path : path.substr(cut + 1);
}

rg_DuoYongTuKuoZhanGeShiLei BuildUploadForm(CURL* easy, const rg_WenBenShuZuLei& files,
                                            const std::optional<rg_WenBenShuZuLei>& names,
                                            const std::optional<rg_WenBenShuZuLei>& types) {
  rg_DuoYongTuKuoZhanGeShiLei form;
  form.form->mime = curl_mime_init(easy);
  if (!form.form->mime) return form;
  for (std::size_t i = 0; i < files.size(); ++i) {
    rg_DuoYongTuKuoZhanGeShiPianDuanLei piece;
    piece.form = form.form;
    piece.part = curl_mime_addpart(form.form->mime);
    if (!piece.part) continue;
    curl_mime_filedata(piece.part, ToNarrow(files[i]).c_str());

    if (!names) {
      const std::string name = i == 0 ? "file" : "file-" + std::to_string(i);
      curl_mime_name(piece.part, name.c_str());
    } else if (names->size() >= files.size()) {
      curl_mime_name(piece.part, ToNarrow((*names)[i]).c_str());
    }

    if (!types) {
      curl_mime_type(piece.part, "application/x-www-form-urlencoded");
    } else if (types->size() >= files.size()) {
      curl_mime_type(piece.part, ToNarrow((*types)[i]).c_str());
    }

    const std::string base = ToNarrow(UploadFileName(files[i]));
    char* escaped = curl_easy_escape(easy, base.data(), static_cast<int>(base.size()));
    curl_mime_filename(piece.part, escaped ? escaped : "");
    curl_free(escaped);
  }
  return form;
}

}  // namespace lanzhou
