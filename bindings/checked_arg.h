#pragma once
// A parameter converted in the function body instead of by pybind11's dispatcher.
//
// When the dispatcher cannot convert an argument it raises TypeError with the repr() of every
// argument of the call; for a buffer of tens of MiB that text takes longer to build than any
// call takes to run. A function that takes large buffers declares its parameters Checked<T>:
// the dispatcher then accepts every object, and get() converts it as the dispatcher would
// and raises a TypeError naming only the parameter and the type received. The signature
// text stays that of T. A call with too few or too many arguments still goes through the
// dispatcher's own text.
//
// [control, GIL held] The handle borrows the call's argument, valid during the call only.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace sorvel::bindings {

template <class T>
class Checked {
public:
    Checked() = default;
    explicit Checked(pybind11::handle source) : source_(source) {}

    // The argument as T; throws pybind11::type_error "<function>(): argument '<parameter>'
    // must be <T>, not <type>" when the dispatcher would have refused it.
    T get(const char* function, const char* parameter) const {
        pybind11::detail::make_caster<T> caster;
        if (!caster.load(source_, true))
            throw pybind11::type_error(std::string(function) + "(): argument '" + parameter +
                                       "' must be " + pybind11::detail::make_caster<T>::name.text +
                                       ", not " + Py_TYPE(source_.ptr())->tp_name);
        return pybind11::detail::cast_op<T>(std::move(caster));
    }

private:
    pybind11::handle source_;
};

} // namespace sorvel::bindings

namespace pybind11::detail {

template <class T>
struct type_caster<sorvel::bindings::Checked<T>> {
    PYBIND11_TYPE_CASTER(sorvel::bindings::Checked<T>, make_caster<T>::name);
    bool load(handle source, bool /*convert*/) {
        value = sorvel::bindings::Checked<T>(source);
        return true;
    }
};

} // namespace pybind11::detail
