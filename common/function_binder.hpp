#pragma once

// The binding of a plug-in's host C functions: each group of functions (timers, raw Ethernet) is a table
// of {pointer variable, name} rows that is filled by name from a host object's IFunctionBinder while the
// group is referenced, and cleared when the last reference goes.

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/cvcom.hpp"

extern "C" {
// One row of a bind table: the plug-in's function-pointer variable and the function's name.
typedef struct _BIND_FUNCTION {
    CV_PROC* function;
    const char* name;
} BIND_FUNCTION;

// One group of bound functions.
typedef struct _FUNCTIONS_BINDING {
    BIND_FUNCTION* table;
    uint64_t count;
    uint32_t references;      // 0: not bound
    IFunctionBinder* binder;  // held while bound
} FUNCTIONS_BINDING;
}

namespace platform::any {
using bind_functions = BIND_FUNCTION;
using functions_binding = FUNCTIONS_BINDING;
}  // namespace platform::any

class FunctionBinder {
public:
    // Serialises the references and dereferences of every group of this plug-in.
    static std::mutex _bindlock;

    // Fills every row through binder->GetFunction in table order; on the first failure the rows bound
    // before it are cleared again and the failure is answered.
    static int32_t Bind(IFunctionBinder* binder, BIND_FUNCTION* table, size_t count);
    // Clears every row's pointer variable.
    static void Unbind(BIND_FUNCTION* table, size_t count);
    // Drops one reference of the group; the last one clears the pointers and releases the binder.
    // E_INVALIDARG when the group is not bound.
    static int32_t Unbind(FUNCTIONS_BINDING& group);
    // Takes one reference of the group; the first one creates the host object for `iid` through
    // CvCreateInstance and binds the table from it.
    static int32_t Reference(FUNCTIONS_BINDING& group, const IID& iid);
};
