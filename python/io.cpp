// IoOps: saving one tensor or object into a Python file object and loading it
// back, through two stream buffers over the object's write and read methods.

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <istream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "bindings.hpp"
#include "mlark/io/io.hpp"

namespace py = pybind11;

namespace mw_py {

namespace {

using pybind11::detail::const_name;

// The Python class names, composed at compile time so that signatures name
// the classes even though IoOps is registered before them.
template <class T>
constexpr auto bits_name() {
    return const_name<8 * sizeof(T)>();
}

// The name of an element type inside the name of its tensor class.
template <class E>
struct ElementName {
    static constexpr auto name() {
        if constexpr (std::is_same_v<E, bool>) {
            return const_name("Bool");
        } else if constexpr (std::is_floating_point_v<E>) {
            return const_name("Float") + bits_name<E>();
        } else {
            return const_name<std::is_signed_v<E>>("Int", "Uint") + bits_name<E>();
        }
    }
};
template <class T>
struct ElementName<mw::Pcf<T, T>> {
    static constexpr auto name() {
        return const_name("Pcf") + bits_name<T>() + const_name<std::is_integral_v<T>>("i", "");
    }
};
template <class T>
struct ElementName<mw::Tensor<T>> {
    static constexpr auto name() { return const_name("PointCloud") + bits_name<T>(); }
};
template <class T>
struct ElementName<mw::ph::Barcode<T>> {
    static constexpr auto name() { return const_name("Barcode") + bits_name<T>(); }
};
template <class T>
struct ElementName<mw::SymmetricMatrix<T>> {
    static constexpr auto name() { return const_name("SymmetricMatrix") + bits_name<T>(); }
};
template <class T>
struct ElementName<mw::DistanceMatrix<T>> {
    static constexpr auto name() { return const_name("DistanceMatrix") + bits_name<T>(); }
};

// The class of a value handed to a save function.
template <class X>
struct ClassName {
    static constexpr auto name() { return ElementName<X>::name(); }  // barcodes
};
template <class E>
struct ClassName<mw::Tensor<E>> {
    static constexpr auto name() { return ElementName<E>::name() + const_name("Tensor"); }
};
template <class T>
struct ClassName<mw::Pcf<T, T>> {
    static constexpr auto name() {
        constexpr auto scalar = const_name<std::is_integral_v<T>>("i", "f") + bits_name<T>();
        return const_name("Pcf_") + scalar + const_name("_") + scalar;
    }
};
template <class T>
struct ClassName<mw::SymmetricMatrix<T>> {
    static constexpr auto name() { return const_name("SymmetricMatrix_f") + bits_name<T>(); }
};
template <class T>
struct ClassName<mw::DistanceMatrix<T>> {
    static constexpr auto name() { return const_name("DistanceMatrix_f") + bits_name<T>(); }
};

// The value argument of a save function: exactly an instance of X's class.
template <class X>
struct Saved {
    const X* value = nullptr;
};

}  // namespace
}  // namespace mw_py

namespace pybind11::detail {

template <class X>
struct type_caster<mw_py::Saved<X>> {
    PYBIND11_TYPE_CASTER(mw_py::Saved<X>, mw_py::ClassName<X>::name());

    bool load(handle src, bool) {
        make_caster<X> inner;
        if (!inner.load(src, false)) return false;
        // The object lives inside the Python argument, which outlives the call.
        value.value = &cast_op<const X&>(inner);
        return true;
    }

    static handle cast(const mw_py::Saved<X>&, return_value_policy, handle) { return none().release(); }
};

}  // namespace pybind11::detail

namespace mw_py {

namespace {

// "PointCloud32" -> "point_cloud32".
std::string snake_case(const char* camel) {
    std::string text;
    for (const char* c = camel; *c != '\0'; ++c) {
        if (std::isupper(static_cast<unsigned char>(*c)) && c != camel) text += '_';
        text += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    }
    return text;
}

// Raised by an adapter to mark its stream bad; the standard stream catches it.
// Where it escapes on its own, its text is the stream's failure.
struct StreamFailure : std::runtime_error {
    StreamFailure() : std::runtime_error("Bad stream.") {}
};

// What both adapters share: the file object, its methods, and the first
// Python exception they met, kept to become the cause of the error raised.
class PythonFileBuf : public std::streambuf {
public:
    explicit PythonFileBuf(py::object file) : file_(std::move(file)) {}

    // Runs f; a library error after a Python one is raised as RuntimeError
    // with the Python exception as its cause.
    template <class F>
    auto run(F&& f) {
        try {
            return f();
        } catch (const std::exception& e) {
            if (!error_) throw;
            py::raise_from(*error_, PyExc_RuntimeError, e.what());
            throw py::error_already_set();
        }
    }

protected:
    static constexpr size_t max_call_bytes = size_t(1) << 20;  // per read or write call

    template <class... A>
    py::object call(py::object& method, const char* name, A&&... args) {
        try {
            if (!method) method = file_.attr(name);
            return method(std::forward<A>(args)...);
        } catch (py::error_already_set& e) {
            fail(std::move(e));
        }
    }

    [[noreturn]] void fail(py::error_already_set&& e) {
        if (!error_) error_.emplace(std::move(e));
        throw StreamFailure();
    }

    [[noreturn]] void fail_with(PyObject* type, const std::string& message) {
        PyErr_SetString(type, message.c_str());
        fail(py::error_already_set());
    }

    py::object file_;

private:
    std::optional<py::error_already_set> error_;
};

// Writes are gathered into 64 KiB before they go to file.write; a larger block
// goes straight, in calls of at most 1 MiB, each a bytes object of its own.
class PythonOStreamBuf : public PythonFileBuf {
public:
    explicit PythonOStreamBuf(py::object file) : PythonFileBuf(std::move(file)), buffer_(buffer_bytes) {
        reset_put_area();
    }

protected:
    int_type overflow(int_type c) override {
        flush_buffer();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }

    std::streamsize xsputn(const char* s, std::streamsize n) override {
        const auto len = static_cast<size_t>(n);
        if (len > static_cast<size_t>(epptr() - pptr())) {
            flush_buffer();
            if (len >= buffer_.size()) {
                write_all(s, len);
                return n;
            }
        }
        std::memcpy(pptr(), s, len);
        pbump(static_cast<int>(len));
        return n;
    }

    int sync() override {
        flush_buffer();
        return 0;
    }

private:
    static constexpr size_t buffer_bytes = size_t(64) << 10;

    void reset_put_area() { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

    void flush_buffer() {
        const auto len = static_cast<size_t>(pptr() - pbase());
        reset_put_area();
        if (len > 0) write_all(buffer_.data(), len);
    }

    // write may take fewer bytes than offered: the rest is offered again. None
    // (or anything but an int) means all were taken; 0 twice running fails.
    void write_all(const char* data, size_t n) {
        for (size_t done = 0; done < n;) {
            const size_t piece = std::min(n - done, max_call_bytes);
            size_t sent = 0;
            int zeros = 0;
            while (sent < piece) {
                const size_t rest = piece - sent;
                py::object result = call(write_, "write", py::bytes(data + done + sent, rest));
                size_t taken = rest;
                if (PyLong_Check(result.ptr())) {
                    const Py_ssize_t k = PyLong_AsSsize_t(result.ptr());
                    if (k == -1 && PyErr_Occurred()) fail(py::error_already_set());
                    if (k < 0 || static_cast<size_t>(k) > rest) {
                        fail_with(PyExc_ValueError,
                                  "write() returned " + std::to_string(k) + " for " + std::to_string(rest) + " bytes");
                    }
                    taken = static_cast<size_t>(k);
                }
                if (taken == 0) {
                    if (++zeros == 2) throw StreamFailure();
                    continue;
                }
                zeros = 0;
                sent += taken;
            }
            done += piece;
        }
    }

    std::vector<char> buffer_;
    py::object write_;
};

// Reads from file.read. A file that can seek is read 64 KiB ahead and given
// back what the record did not use; any other file is asked for exactly the
// bytes the reader needs, so nothing after the record is taken from it.
class PythonIStreamBuf : public PythonFileBuf, public mw::SourceLength {
public:
    explicit PythonIStreamBuf(py::object file) : PythonFileBuf(std::move(file)), seekable_(ask_seekable()) {}

    // What is buffered plus, for a file that can seek, what lies between its
    // position and its end, measured once.
    uint64_t bytes_left() override {
        const auto buffered = static_cast<uint64_t>(egptr() - gptr());
        if (!seekable_) return buffered;
        if (!source_left_) source_left_ = measure_source();
        return buffered + *source_left_;
    }

    // Leaves the file right after the bytes the reader used.
    void give_back_read_ahead() {
        const std::streamsize unread = egptr() - gptr();
        if (unread == 0 || !seekable_) return;
        call(seek_, "seek", -static_cast<Py_ssize_t>(unread), 1);
        setg(nullptr, nullptr, nullptr);
        chunk_ = py::object();
    }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        if (!fetch(seekable_ ? read_ahead_bytes : 1)) return traits_type::eof();
        return traits_type::to_int_type(*gptr());
    }

    std::streamsize xsgetn(char* s, std::streamsize n) override {
        std::streamsize copied = 0;
        while (copied < n) {
            if (gptr() == egptr()) {
                const auto want = static_cast<size_t>(n - copied);
                const size_t ask = seekable_ ? std::max(want, read_ahead_bytes) : want;
                if (!fetch(std::min(ask, max_call_bytes))) break;
            }
            const std::streamsize take = std::min<std::streamsize>(egptr() - gptr(), n - copied);
            std::memcpy(s + copied, gptr(), static_cast<size_t>(take));
            setg(eback(), gptr() + take, egptr());
            copied += take;
        }
        return copied;
    }

private:
    static constexpr size_t read_ahead_bytes = size_t(64) << 10;

    bool ask_seekable() {
        try {
            return py::hasattr(file_, "seekable") && py::bool_(file_.attr("seekable")());
        } catch (py::error_already_set&) {
            return false;  // treated as a file that cannot seek
        }
    }

    // One call of read(n); its bytes become the get area. False at end of file.
    bool fetch(size_t n) {
        py::object result = call(read_, "read", n);
        if (!PyBytes_Check(result.ptr())) {
            fail_with(PyExc_TypeError,
                      std::string("read() should return bytes, not ") + Py_TYPE(result.ptr())->tp_name);
        }
        chunk_ = std::move(result);
        char* data = PyBytes_AS_STRING(chunk_.ptr());
        setg(data, data, data + PyBytes_GET_SIZE(chunk_.ptr()));
        if (source_left_) *source_left_ -= std::min<uint64_t>(*source_left_, egptr() - gptr());
        return gptr() < egptr();
    }

    // end - position by tell and seek, leaving the position as it was; 0 when
    // the file does not answer with numbers. Only a failure to return to the
    // position is the stream's failure: the reads after it would be wrong.
    uint64_t measure_source() {
        py::object here;
        py::object end;
        try {
            here = file_.attr("tell")();
            end = file_.attr("seek")(0, 2);
        } catch (py::error_already_set&) {
            return 0;
        }
        call(seek_, "seek", here, 0);
        if (!PyLong_Check(here.ptr()) || !PyLong_Check(end.ptr())) return 0;
        const long long a = PyLong_AsLongLong(here.ptr());
        const long long b = PyLong_AsLongLong(end.ptr());
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return 0;
        }
        return b > a ? static_cast<uint64_t>(b - a) : 0;
    }

    bool seekable_;
    std::optional<uint64_t> source_left_;
    py::object chunk_;
    py::object read_;
    py::object seek_;
};

template <class X, class Save>
void save_to_file(const X& value, const py::object& file, Save save) {
    PythonOStreamBuf buf(file);
    std::ostream os(&buf);
    buf.run([&] {
        save(value, os);
        os.flush();
        mw::detail::check_stream(os);
    });
}

template <class E>
void save_tensor_to_file(const mw::Tensor<E>& value, const py::object& file) {
    save_to_file(value, file, [](const auto& v, std::ostream& os) { mw::save_tensor(v, os); });
}

template <class X>
void save_object_to_file(const X& value, const py::object& file) {
    save_to_file(value, file, [](const auto& v, std::ostream& os) { mw::save_object(v, os); });
}

template <class Load>
py::object load_from_file(const py::object& file, Load load) {
    PythonIStreamBuf buf(file);
    std::istream is(&buf);
    auto value = buf.run([&] {
        auto loaded = load(is);
        buf.give_back_read_ahead();
        return loaded;
    });
    return std::visit([](auto& v) { return py::cast(std::move(v)); }, value);
}

struct IoOps {};

const char* const file_to_write =
    "    file: an object with a write(bytes) method, such as a file opened in binary mode or io.BytesIO;\n"
    "        it is neither flushed nor closed.\n";

const char* const write_errors =
    "Raises:\n"
    "    TypeError: value is not an instance of the class named.\n"
    "    RuntimeError: \"Bad stream.\" when writing fails; an exception raised by file.write is its\n"
    "        __cause__. Bytes written before the failure stay written.\n";

template <class X>
std::string class_name() {
    return ClassName<X>::name().text;
}

template <class X>
std::string suffix() {
    return snake_case(ElementName<X>::name().text);
}

template <class... E>
void def_tensor_saves(py::class_<IoOps>& cls, std::variant<mw::Tensor<E>...>*) {
    (cls.def_static(("save_" + suffix<E>() + "_tensor").c_str(),
                    [](Saved<mw::Tensor<E>> value, const py::object& file) { save_tensor_to_file(*value.value, file); },
                    py::arg("value"), py::arg("file"),
                    ("Writes a " + class_name<mw::Tensor<E>>() +
                     " to a binary file object as one record: header, shape and elements in\n"
                     "row-major order (a view is written as the tensor it shows).\n\n"
                     "Arguments:\n"
                     "    value: the tensor to save; it needs at least one axis.\n" +
                     file_to_write + "\nReturns None.\n\n" + write_errors +
                     "    RuntimeError: \"Cannot save a tensor with no axes: its value would be lost\" for a tensor\n"
                     "        (or a point cloud inside one) with no axes; nothing is written then.\n")
                        .c_str()),
     ...);
}

template <class... X>
void def_object_saves(py::class_<IoOps>& cls, std::variant<X...>*) {
    (cls.def_static(("save_" + suffix<X>() + "_object").c_str(),
                    [](Saved<X> value, const py::object& file) { save_object_to_file(*value.value, file); },
                    py::arg("value"), py::arg("file"),
                    ("Writes one " + class_name<X>() +
                     " to a binary file object as one record.\n\n"
                     "Arguments:\n"
                     "    value: the object to save.\n" +
                     file_to_write + "\nReturns None.\n\n" + write_errors)
                        .c_str()),
     ...);
}

// The class names, comma-separated and wrapped into indented lines.
template <class... X>
std::string class_list(std::variant<X...>*) {
    std::string text;
    std::string line = "   ";
    for (const std::string& name : {class_name<X>()...}) {
        if (line.size() + name.size() + 2 > 100) {
            text += line + "\n";
            line = "   ";
        }
        line += " " + name + ",";
    }
    line.pop_back();
    return text + line + "\n";
}

std::string load_doc(const std::string& what, const std::string& classes, const std::string& other) {
    return "Reads one " + what + " record from a binary file object and returns its value as a new object of\n" +
           "the class the record names, one of:\n" + classes +
           "\n"
           "Arguments:\n"
           "    file: an object with a read(n) method returning bytes, such as a file opened in binary mode\n"
           "        or io.BytesIO. A file that can seek is left right after the record, so several records\n"
           "        load one after another.\n\n"
           "Returns the " +
           what +
           " read.\n\n"
           "Raises:\n"
           "    RuntimeError: the reader's message when the data are cut short (\"Unexpected EOF\",\n"
           "        \"Incorrect number of bytes returned (file may be corrupted)\"), are no record, hold\n"
           "        " +
           other +
           ", an unknown type code or corrupt counts; \"Bad stream.\"\n"
           "        when reading fails. An exception raised by file.read is the __cause__.\n";
}

}  // namespace

void register_io_bindings(py::module_& m) {
    py::class_<IoOps> cls(m, "IoOps",
                          "Saving and loading of one tensor or one object per record of the library's binary "
                          "file format, through Python file objects.",
                          py::module_local());
    def_tensor_saves(cls, static_cast<mw::AnyTensor*>(nullptr));
    cls.def_static(
        "load_tensor_from_file",
        [](const py::object& file) {
            return load_from_file(file, [](std::istream& is) { return mw::load_tensor(is); });
        },
        py::arg("file"),
        load_doc("tensor", class_list(static_cast<mw::AnyTensor*>(nullptr)), "an object rather than a tensor").c_str());
    def_object_saves(cls, static_cast<mw::AnyObject*>(nullptr));
    cls.def_static(
        "load_object_from_file",
        [](const py::object& file) {
            return load_from_file(file, [](std::istream& is) { return mw::load_object(is); });
        },
        py::arg("file"),
        load_doc("object", class_list(static_cast<mw::AnyObject*>(nullptr)), "a tensor rather than an object").c_str());
}

}  // namespace mw_py
