#pragma once
// Python str -> QString for arguments of the bound functions. The conversion is one-way: no
// bound function returns a QString. Only str matches; bytes and every other type leave the
// overload unmatched, which pybind11 reports as a TypeError.

#include <pybind11/pybind11.h>

#include <QString>

namespace pybind11::detail {

template <>
struct type_caster<QString> {
    PYBIND11_TYPE_CASTER(QString, const_name("str"));

    bool load(handle src, bool /*convert*/)
    {
        if (!src || !PyUnicode_Check(src.ptr())) return false;
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(src.ptr(), &size);
        if (!utf8) {
            // A str that has no UTF-8 form (lone surrogates) matches no QString parameter.
            PyErr_Clear();
            return false;
        }
        // The full length, so that a str with an embedded NUL stays that str and is not cut
        // short into another file name.
        value = QString::fromUtf8(utf8, qsizetype(size));
        return true;
    }
};

} // namespace pybind11::detail
