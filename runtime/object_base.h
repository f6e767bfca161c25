// The root of every rg_ class: class identity and a text form for debug output. The
// object model's other virtual operations carry no program logic and are left out.
#pragma once

#include "runtime/text.h"

class CObjectBase {
 public:
  CObjectBase() = default;
  CObjectBase(const CObjectBase&) = default;
  CObjectBase& operator=(const CObjectBase&) = default;
  virtual ~CObjectBase() = default;

  // The class's name, for identity checks and debug output.
  virtual const char* ClassName() const = 0;
  // A short description for debug output; by default the class name.
  virtual CWString DebugText() const { return lanzhou::Utf8ToWide(ClassName()); }
};

// Base of the extension objects (text arrays, web responses).
class rg_KuoZhanDuiXiangLei : public CObjectBase {
 public:
  const char* ClassName() const override { return "rg_KuoZhanDuiXiangLei"; }
};
