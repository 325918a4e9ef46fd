/*
 * Fills a group's function pointers from a host object on the first reference and clears them on
 * the last. `Reference` creates the object and passes the table to `Bind`; the group form of
 * `Unbind` reverses this. Both hold one mutex while count and pointers change; the table helpers
 * take no lock themselves.
 */
#include "common/function_binder.hpp"

std::mutex FunctionBinder::_bindlock;

int32_t FunctionBinder::Bind(IFunctionBinder* binder, BIND_FUNCTION* table, size_t count) {
    if (binder == nullptr || (table == nullptr && count != 0)) return E_POINTER;
    for (size_t row = 0; row < count; ++row) {
        CV_PROC function = nullptr;
        const int32_t status = binder->GetFunction(&function, table[row].name);
        if (status < 0 || function == nullptr) {
            // If row 2 fails, this clears rows 0 and 1 and the next line clears row 2; later rows
            // keep their values.
            Unbind(table, row);
            *table[row].function = nullptr;
            return status < 0 ? status : E_NOTIMPL;
        }
        *table[row].function = function;
    }
    return S_OK;
}

void FunctionBinder::Unbind(BIND_FUNCTION* table, size_t count) {
    for (size_t row = 0; row < count; ++row) *table[row].function = nullptr;
}

int32_t FunctionBinder::Unbind(FUNCTIONS_BINDING& group) {
    std::lock_guard<std::mutex> lock(_bindlock);
    if (group.references == 0 || group.binder == nullptr) return E_INVALIDARG;
    if (--group.references == 0) {
        // Cleared while the binder is still held, so no pointer outlasts the group's reference to
        // it.
        Unbind(group.table, static_cast<size_t>(group.count));
        IFunctionBinder* binder = group.binder;
        group.binder = nullptr;
        binder->Release();
    }
    return S_OK;
}

int32_t FunctionBinder::Reference(FUNCTIONS_BINDING& group, const IID& iid) {
    std::lock_guard<std::mutex> lock(_bindlock);
    if (group.references == 0xFFFFFFFFu) return CV_E_TOO_MANY_REFS;
    if (group.references > 0) {
        ++group.references;
        return S_OK;
    }
    if (group.binder != nullptr) return E_INVALIDARG;

    IUnknown* object = nullptr;
    int32_t status = CvCreateInstance(object, iid, crv::com::coreLogger());
    if (status < 0) return status;
    if (object == nullptr) return E_UNEXPECTED;
    void* queried = nullptr;
    status = object->QueryInterface(IID_IFunctionBinder, &queried);
    // A successful query holds its own reference, so the creation reference is dropped on success
    // and failure alike.
    object->Release();
    if (status < 0) return status;
    auto* binder = static_cast<IFunctionBinder*>(queried);
    status = Bind(binder, group.table, static_cast<size_t>(group.count));
    if (status < 0) {
        binder->Release();
        return status;
    }
    // Set only after a full bind: a failed attempt leaves the group unbound, and the next call
    // starts afresh.
    group.binder = binder;
    group.references = 1;
    return S_OK;
}
