// Registration of the ADO classes in the automation model. The static registrar below
// runs when this object file is linked; the library's users link it in by referring to
// lanzhou_ado_classes (see CMakeLists.txt).
#include "platform/ado/ado.h"
#include "platform/ado/recordset.h"
#include "platform/ado/stream.h"
#include "platform/automation/registry.h"

namespace lanzhou::ado {

void RegisterAdoClasses() {
  using automation::ClassEntry;
  automation::RegisterClass(ClassEntry{CLSID_Stream, u"ADODB.Stream", &AdoStream::Create,
                                       automation::CLSCTX_INPROC_SERVER});
  automation::RegisterClass(ClassEntry{CLSID_Recordset, u"ADODB.Recordset", &AdoRecordset::Create,
                                       automation::CLSCTX_INPROC_SERVER});
}

}  // namespace lanzhou::ado

extern "C" {
// Referred to by every program that links lz_ado, so that this file is always linked.
extern const int lanzhou_ado_classes;
const int lanzhou_ado_classes = (lanzhou::ado::RegisterAdoClasses(), 1);
}
