// The object-dictionary classes: OdTypesHelper, ObjectDictionary, ObjectEntry, ObjectSubEntry, OdLibrary
// and the three results that refer to them.

%{
#include "common/od_types_helper.hpp"
%}

// Static functions only: neither made nor destroyed from Python.
%nodefaultctor crv::OdTypesHelper;
%nodefaultdtor crv::OdTypesHelper;
%include "common/od_types_helper.hpp"

%{
#include "core/od/object_dictionary.hpp"
#include "core/od/od_library.hpp"
#include "core/od/od_results.hpp"
%}

// A dictionary, entry or sub-entry reaches Python as a proxy that does not own it. The proxy holds a
// copy of the result (or of a result made for the purpose) as its __swig_container: results keep the
// dictionary that holds their object alive, so the proxy stays valid after the result object, a later
// assignment of the device's dictionary, or the device's removal. A result made from Python with an
// object that Python owns (a plain dictionary, entry or sub-entry) holds that object's proxy, and so
// does the copy that a view of it holds.
%header %{
namespace corvane::binding {
// A new proxy that owns `copy`, a copy of the result whose proxy is `original`, holding what that holds.
SWIGINTERN PyObject* resultCopy(void* copy, swig_type_info* type, PyObject* original) {
    PyObject* proxy = SWIG_NewPointerObj(copy, type, SWIG_POINTER_OWN);
    holdNewOwner(proxy, heldOwner(original));
    return proxy;
}
}  // namespace corvane::binding
%}
%define CORVANE_OD_VIEW(TYPE, RESULT)
%typemap(out, noblock=1) TYPE &getResult {
  $result = SWIG_NewPointerObj(SWIG_as_voidptr($1), $descriptor, 0);
  corvane::binding::holdNewOwner($result, corvane::binding::resultCopy(new RESULT(*arg1), $descriptor(RESULT *), swig_obj[0]));
}
%enddef
CORVANE_OD_VIEW(crv::ObjectDictionary, crv::ResultObjectDictionary)
CORVANE_OD_VIEW(crv::ObjectEntry, crv::ResultObjectEntry)
CORVANE_OD_VIEW(crv::ObjectSubEntry, crv::ResultObjectSubEntry)

%typemap(out, noblock=1) crv::ObjectSubEntry &getSubEntry {
  $result = SWIG_NewPointerObj(SWIG_as_voidptr($1), $descriptor, 0);
  corvane::binding::holdNewOwner($result, SWIG_NewPointerObj(new crv::ResultObjectSubEntry(*$1), $descriptor(crv::ResultObjectSubEntry *), SWIG_POINTER_OWN));
}

// The three results as Python sees them, declared here for SWIG alone: the object is taken by constant
// reference (the result refers to the very object given) and the extended code as a constant, in the
// order of the other results; a result passed in is taken by the (Result const &) form (text and codes
// only), so the copy constructor is not offered. The native constructors are those of od_results.hpp.
namespace crv {
class ObjectDictionary;
class ObjectEntry;
class ObjectSubEntry;
}
%define CORVANE_OD_RESULT(RESULT, OBJECT)
namespace crv {
%feature("action") RESULT::RESULT(OBJECT const& object) "result = new crv::RESULT(const_cast<crv::OBJECT&>(*arg1));";
%feature("pythonappend") RESULT::RESULT %{
    if len(args) == 1 and isinstance(args[0], OBJECT):
        setattr(self, "__swig_container", args[0])
%}
class RESULT : public Result {
public:
    RESULT(OBJECT const& object);
    RESULT(std::string const& text);
    RESULT(CrvErrorCode const& code, std::string const& text);
    RESULT(CrvErrorCode const& code, uint32_t const exCode, std::string const& text);
    RESULT(Result const& other);
    ~RESULT() override;
    OBJECT& getResult() const;
};
}
%enddef
CORVANE_OD_RESULT(ResultObjectDictionary, ObjectDictionary)
CORVANE_OD_RESULT(ResultObjectEntry, ObjectEntry)
CORVANE_OD_RESULT(ResultObjectSubEntry, ObjectSubEntry)

%include "core/od/object_dictionary.hpp"

// addObjectDictionary also takes the bytes alone: the dictionary then has no file name.
%extend crv::OdLibrary {
    crv::ResultObjectDictionary addObjectDictionary(std::vector<uint8_t> const& data) {
        return $self->addObjectDictionary(data, std::string());
    }
}
%include "core/od/od_library.hpp"
