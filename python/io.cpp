// IoOps: saving one tensor or object into a Python file object and loading it
// back, through two stream buffers over the object's write and read methods.

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <initializer_list>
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

// What both adapters share: the file object, its methods, the latest bytes
// read, and the first failure they met: a Python exception, or a file that
// broke the protocol of its methods without raising one.
//
// At interpreter exit, a daemon thread that takes the interpreter lock back
// inside one of the file's methods (a write to a pipe, a read that waits) is
// ended with pthread_exit, which unwinds these frames on a thread that has no
// thread state any more. No Python reference may be let go then: the file is
// borrowed from the caller, references within one call of Python are raw, and
// when the unwind passes through such a call every other reference is leaked
// (abandon) rather than dropped.
class PythonFileBuf : public std::streambuf {
public:
    PythonFileBuf(const PythonFileBuf&) = delete;
    PythonFileBuf& operator=(const PythonFileBuf&) = delete;

    // Runs f; a library error after a Python one is raised as RuntimeError
    // with the Python exception as its cause, except KeyboardInterrupt and
    // SystemExit, which are raised as they are. After a broken protocol the
    // reader's words ("Bad stream.", "Unexpected EOF") would hide what the
    // file did, so the RuntimeError says that instead. Whatever a signal's
    // handler raises where this code runs the handlers is raised as it is, and
    // a signal that came before the failure is handled first: a pipe that ends
    // because its producer was interrupted by the same Ctrl-C is no file cut
    // short. A handler that ran inside the file's method raised out of it, so
    // its exception is that method's failure, as any other would be.
    template <class F>
    auto run(F&& f) {
        try {
            return f();
        } catch (const std::exception& e) {
            if (!signalled_ && signal_raised()) throw py::error_already_set();
            const bool as_raised = signalled_ || is_interrupt(error_.ptr());
            if (!as_raised && !violation_.empty()) throw std::runtime_error(violation_);
            if (!error_) throw;
            PyErr_SetRaisedException(error_.release().ptr());
            if (!as_raised) py::raise_from(PyExc_RuntimeError, e.what());
            throw py::error_already_set();
        }
    }

protected:
    // The file's methods, and its attribute raw (that of a buffered file).
    enum Attribute { Write, Read, Peek, Seek, Seekable, Raw, attribute_count };

    // The caller's argument outlives the call, so the file is only borrowed.
    explicit PythonFileBuf(py::handle file) : file_(file) {}

    // A reference held across calls of Python, let go at the end of its scope
    // unless the thread is being ended.
    class Owned {
    public:
        Owned(PythonFileBuf& buf, PyObject* object) : buf_(buf), object_(object) {}
        Owned(const Owned&) = delete;
        Owned& operator=(const Owned&) = delete;
        ~Owned() {
            if (!buf_.abandoned_) Py_XDECREF(object_);
        }
        PyObject* get() const { return object_; }
        PyObject* release() { return std::exchange(object_, nullptr); }

    private:
        PythonFileBuf& buf_;
        PyObject* object_;
    };

    static constexpr size_t max_call_bytes = size_t(1) << 20;  // per read or write call

    // file.attribute(*args). The args are new references that the call consumes
    // (nullptr for one that could not be made). Returns the call's result; a
    // Python error marks the stream bad.
    Owned call(Attribute attribute, std::initializer_list<PyObject*> args) {
        PyObject* result = try_call(attribute, args);
        if (result == nullptr) fail();
        return Owned(*this, result);
    }

    // As call, for a question whose failure has an answer of its own: an
    // ordinary Python error is cleared and gives nullptr.
    Owned ask(Attribute attribute, std::initializer_list<PyObject*> args) {
        PyObject* result = try_call(attribute, args);
        if (result == nullptr) clear_unless_interrupt();
        return Owned(*this, result);
    }

    // Whether the file has the attribute; only an interrupt is an error here.
    bool has(Attribute attribute) {
        guarded([&] { load_attribute(attribute); });
        if (!attributes_[attribute]) clear_unless_interrupt();
        return static_cast<bool>(attributes_[attribute]);
    }

    // After a Python error in an optional step: it is cleared, unless it is an
    // interrupt, which ends the operation.
    void clear_unless_interrupt() {
        if (is_interrupt(PyErr_Occurred())) fail();
        PyErr_Clear();
    }

    // Keeps the Python error that is set (the first one only) and marks the
    // stream bad.
    [[noreturn]] void fail() {
        Owned raised(*this, PyErr_GetRaisedException());
        if (!error_) error_ = py::reinterpret_steal<py::object>(raised.release());
        throw StreamFailure();
    }

    [[noreturn]] void fail_with(PyObject* type, const std::string& message) {
        PyErr_SetString(type, message.c_str());
        fail();
    }

    // Marks the stream bad for something the file did without raising, told
    // by `message` (the first such failure only, and none after a Python one).
    [[noreturn]] void fail_protocol(const std::string& message) {
        if (!error_ && violation_.empty()) violation_ = message;
        throw StreamFailure();
    }

    // Whether the file is a raw stream (io.RawIOBase), whose write answers
    // None when it would block.
    bool is_raw_stream() {
        if (!raw_stream_) {
            int answer = -1;
            guarded([&] {
                PyObject* io = PyImport_ImportModule("io");
                PyObject* base = io != nullptr ? PyObject_GetAttrString(io, "RawIOBase") : nullptr;
                if (base != nullptr) answer = PyObject_IsInstance(file_.ptr(), base);
                Py_XDECREF(base);
                Py_XDECREF(io);
            });
            if (answer < 0) fail();
            raw_stream_ = answer == 1;
        }
        return *raw_stream_;
    }

    // Makes `bytes` (a new reference to a bytes object) the get area.
    void set_chunk(PyObject* bytes) {
        guarded([&] { chunk_ = py::reinterpret_steal<py::object>(bytes); });
        char* data = PyBytes_AS_STRING(bytes);
        setg(data, data, data + PyBytes_GET_SIZE(bytes));
    }

    // Runs f, which calls Python; if the thread is ended inside, nothing held
    // here is let go.
    template <class F>
    void guarded(F&& f) {
        try {
            f();
        } catch (abi::__forced_unwind&) {
            abandon();
            throw;
        }
    }

private:
    void abandon() {
        abandoned_ = true;
        for (py::object& a : attributes_) a.release();
        chunk_.release();
        error_.release();
    }

    // Runs the handlers of the signals that came; true when one raised.
    bool signal_raised() {
        int status = 0;
        guarded([&] { status = PyErr_CheckSignals(); });
        return status < 0;
    }

    void load_attribute(Attribute attribute) {
        static constexpr const char* names[attribute_count] = {"write", "read", "peek", "seek", "seekable", "raw"};
        if (!attributes_[attribute]) {
            attributes_[attribute] =
                py::reinterpret_steal<py::object>(PyObject_GetAttrString(file_.ptr(), names[attribute]));
        }
    }

    // A Ctrl-C that comes while the file's method runs in C (a read of a
    // regular file never blocks, so is never interrupted) is only pending when
    // it returns: it is handled after every call, so that it ends a long load
    // or save within one call, and what its handler raises ends the operation
    // as it is.
    PyObject* try_call(Attribute attribute, std::initializer_list<PyObject*> args) {
        PyObject* result = nullptr;
        guarded([&] {
            PyObject* argv[2] = {nullptr, nullptr};
            size_t n = 0;
            bool made = true;
            for (PyObject* arg : args) {
                made = made && arg != nullptr;
                argv[n++] = arg;
            }
            if (made) load_attribute(attribute);
            if (made && attributes_[attribute]) {
                result = PyObject_Vectorcall(attributes_[attribute].ptr(), argv, n, nullptr);
            }
            for (size_t k = 0; k < n; ++k) Py_XDECREF(argv[k]);
        });
        if (result != nullptr && signal_raised()) {
            const Owned dropped(*this, result);
            if (!error_) signalled_ = true;
            fail();
        }
        return result;
    }

    py::handle file_;
    py::object attributes_[attribute_count];
    py::object chunk_;
    py::object error_;
    std::string violation_;
    bool signalled_ = false;  // error_ was raised by a signal's handler
    std::optional<bool> raw_stream_;
    bool abandoned_ = false;
};

// Writes are gathered into 64 KiB before they go to file.write; a larger block
// goes straight, in calls of at most 1 MiB, each a bytes object of its own.
class PythonOStreamBuf : public PythonFileBuf {
public:
    explicit PythonOStreamBuf(py::handle file) : PythonFileBuf(file), buffer_(buffer_bytes) { reset_put_area(); }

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

    static constexpr int idle_writes = 2;  // calls in a row that take nothing, before giving up

    // write may take fewer bytes than offered: the rest is offered again, so
    // the save returns only once every byte was taken.
    void write_all(const char* data, size_t n) {
        for (size_t done = 0; done < n;) {
            const size_t piece = std::min(n - done, max_call_bytes);
            size_t sent = 0;
            int idle = 0;
            while (sent < piece) {
                const size_t rest = piece - sent;
                const Owned result = call(Write, {PyBytes_FromStringAndSize(data + done + sent, rest)});
                const size_t taken = bytes_taken(result.get(), rest);
                if (taken == 0) {
                    if (++idle == idle_writes) {
                        fail_with(PyExc_OSError, "write() made no progress: " + std::to_string(idle) +
                                                     " calls in a row took none of the " + std::to_string(rest) +
                                                     " bytes offered");
                    }
                    continue;
                }
                idle = 0;
                sent += taken;
            }
            done += piece;
        }
    }

    // How many of the `offered` bytes write answered it took. A raw stream
    // answers None when it would block, having taken nothing; any other object
    // answering None, or anything that is no number, took them all: Python's
    // own writers (pickle, json, print) never look at the answer, and many a
    // sink (a list, a tee) returns nothing. A bool is no count, even though
    // True is the int 1.
    size_t bytes_taken(PyObject* answer, size_t offered) {
        const auto offered_text = [&] { return " for " + std::to_string(offered) + " bytes"; };
        if (answer == Py_None) {
            if (!is_raw_stream()) return offered;
            guarded([&] {
                const std::string text = "write() returned None" + offered_text() + ": the raw stream would block";
                PyObject* error = PyObject_CallFunction(PyExc_BlockingIOError, "is", EAGAIN, text.c_str());
                if (error != nullptr) PyErr_SetObject(PyExc_BlockingIOError, error);
                Py_XDECREF(error);
            });
            fail();
        }
        if (PyBool_Check(answer)) {
            fail_with(PyExc_TypeError, std::string("write() returned ") + (answer == Py_True ? "True" : "False") +
                                           offered_text() + ": a bool, not a number of bytes");
        }
        if (!PyIndex_Check(answer)) return offered;
        PyObject* index = nullptr;
        guarded([&] { index = PyNumber_Index(answer); });
        const Owned number(*this, index);
        if (index == nullptr) fail();
        int overflow = 0;
        const long long k = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
        if (k == -1 && PyErr_Occurred()) fail();
        if (overflow != 0 || k < 0 || static_cast<unsigned long long>(k) > offered) {
            fail_with(PyExc_ValueError, "write() returned " + int_text(number.get()) + offered_text());
        }
        return static_cast<size_t>(k);
    }

    // The decimal digits of an int, or what it is where they are too many to print.
    std::string int_text(PyObject* number) {
        std::string text = "an int too large to print";
        guarded([&] {
            PyObject* digits = PyObject_Str(number);
            if (digits != nullptr) {
                const char* utf8 = PyUnicode_AsUTF8(digits);
                if (utf8 != nullptr) text = utf8;
            }
            Py_XDECREF(digits);
        });
        if (PyErr_Occurred()) clear_unless_interrupt();
        return text;
    }

    std::vector<char> buffer_;
};

// Reads from file.read, taking from the file only the bytes of the record.
// - A file that can peek (buffered and compressed files) is looked into with
//   peek, and what the reader used of the bytes shown is then read; blocks of
//   4 KiB and more are read at once.
// - Any other file that seeks is read 64 KiB ahead and given back what the
//   record did not use (io.BytesIO, unbuffered files): seeking back is cheap
//   there, while a compressed file would decompress from its start again.
// - Any other file is asked for exactly the bytes the reader needs.
// seekable and seek are only ever a help: plenty of files that read lack them
// or have them fail (a member of a tar stream says neither yes nor no to
// seekable, some files seek only to absolute positions), and such a file is
// read exactly. So a file seeks only when seekable() says True and a seek by 0
// from where it is (seek(0, 1)), the kind of seek that gives bytes back, works.
// tell is not used: positions are what seek answers, and the file is never
// sent to a position it reported, only moved by an offset from where it is
// (seek(k, 1)) or to its end (seek(0, 2)).
// What is left in the file is measured (with seek, once per record that asks)
// where seeking is cheap: files read ahead, and buffered files over a raw file
// that say they can seek; a large payload is then read into one block
// allocated at once.
// read(n) must not return more than n bytes: the file's position would then
// be past what the reader took, and the next record would start in the wrong
// place (or bytes read ahead be given back to the wrong place).
class PythonIStreamBuf : public PythonFileBuf, public mw::SourceLength {
public:
    explicit PythonIStreamBuf(py::handle file) : PythonFileBuf(file) {}

    // What the reader can still take: what is buffered, plus what lies
    // between the file's position and its end where that is measured. Bytes
    // peeked are still in the file.
    uint64_t bytes_left() override {
        const auto buffered = static_cast<uint64_t>(egptr() - gptr());
        if (!measurable()) return buffered;
        if (!source_left_) source_left_ = measure_source();
        if (peeked_) return *source_left_ - std::min<uint64_t>(*source_left_, gptr() - eback());
        return buffered + *source_left_;
    }

    // Leaves the file right after the bytes the reader used.
    void finish() {
        if (way_ == Way::Peek) consume_peeked();
        if (way_ == Way::ReadAhead) give_back_read_ahead();
    }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        if (!fetch(1)) return traits_type::eof();
        return traits_type::to_int_type(*gptr());
    }

    std::streamsize xsgetn(char* s, std::streamsize n) override {
        std::streamsize copied = 0;
        while (copied < n) {
            if (gptr() == egptr() && !fetch(static_cast<size_t>(n - copied))) break;
            const std::streamsize take = std::min<std::streamsize>(egptr() - gptr(), n - copied);
            std::memcpy(s + copied, gptr(), static_cast<size_t>(take));
            setg(eback(), gptr() + take, egptr());
            copied += take;
        }
        return copied;
    }

private:
    static constexpr size_t read_ahead_bytes = size_t(64) << 10;
    static constexpr size_t direct_read_bytes = size_t(4) << 10;  // read at once rather than peeked

    enum class Way { Unknown, Peek, ReadAhead, Exact };

    Way way() {
        if (way_ == Way::Unknown) way_ = choose_way();
        return way_;
    }

    bool measurable() {
        if (!measurable_) measurable_ = way() == Way::ReadAhead || (way() == Way::Peek && has(Raw) && says_seekable());
        return *measurable_;
    }

    Way choose_way() {
        if (has(Peek)) return Way::Peek;
        return seeks() ? Way::ReadAhead : Way::Exact;
    }

    // Whether seekable() answers something true; an error is no.
    bool says_seekable() {
        const Owned answer = ask(Seekable, {});
        if (answer.get() == nullptr) return false;
        int seekable = -1;
        guarded([&] { seekable = PyObject_IsTrue(answer.get()); });
        if (seekable < 0) clear_unless_interrupt();
        return seekable == 1;
    }

    // Whether bytes read ahead can be given back: the file says it can seek,
    // and a relative seek by 0 works, the kind of seek (by an offset from where
    // the file is, whence=1) that will give them back. It moves nothing, and
    // the file has not been read yet, so a failure here costs nothing but the
    // read-ahead. What the seek answers is not needed.
    bool seeks() {
        if (!says_seekable()) return false;
        return ask(Seek, {PyLong_FromLong(0), PyLong_FromLong(1)}).get() != nullptr;
    }

    // Makes the next bytes of the file the get area, for a reader that needs
    // `want` more. False at end of file.
    bool fetch(size_t want) {
        switch (way()) {
            case Way::Peek:
                consume_peeked();
                // An empty peek is taken for the end of the file only once read agrees.
                if (want < direct_read_bytes && take(Peek, read_ahead_bytes, true)) return true;
                return take(Read, std::min(want, max_call_bytes), false);
            case Way::ReadAhead:
                return take(Read, std::min(std::max(want, read_ahead_bytes), max_call_bytes), false);
            default:
                return take(Read, std::min(want, max_call_bytes), false);
        }
    }

    // One call of read(n) or peek(n); its bytes become the get area. peek may
    // show more than asked (a buffered file shows all it holds).
    bool take(Attribute attribute, size_t n, bool peek) {
        Owned result = call(attribute, {PyLong_FromSize_t(n)});
        check_bytes(result.get(), peek ? "peek" : "read");
        if (!peek) check_not_more(n, result.get());
        set_chunk(result.release());
        peeked_ = peek;
        if (!peek) took(static_cast<uint64_t>(egptr() - gptr()));
        return gptr() < egptr();
    }

    // Reads from the file what the reader used of the bytes peek showed; the
    // rest stay in the file for the next peek.
    void consume_peeked() {
        if (!peeked_) return;
        peeked_ = false;
        const auto used = static_cast<size_t>(gptr() - eback());
        setg(nullptr, nullptr, nullptr);
        if (used == 0) return;
        const Owned result = call(Read, {PyLong_FromSize_t(used)});
        check_bytes(result.get(), "read");
        check_not_more(used, result.get());
        const auto size = static_cast<size_t>(PyBytes_GET_SIZE(result.get()));
        if (size < used) {
            fail_protocol("Bad stream: read(" + std::to_string(used) + ") returned " + std::to_string(size) +
                          " bytes of the " + std::to_string(used) + " that peek() showed.");
        }
        took(used);
    }

    void check_bytes(PyObject* result, const char* method) {
        if (!PyBytes_Check(result)) {
            fail_with(PyExc_TypeError, std::string(method) + "() should return bytes, not " + Py_TYPE(result)->tp_name);
        }
    }

    void check_not_more(size_t asked, PyObject* bytes) {
        const auto size = static_cast<size_t>(PyBytes_GET_SIZE(bytes));
        if (size > asked) {
            fail_protocol("Bad stream: read(" + std::to_string(asked) + ") returned " + std::to_string(size) +
                          " bytes, more than it was asked for.");
        }
    }

    // The file's position moved `n` bytes on.
    void took(uint64_t n) {
        if (source_left_) *source_left_ -= std::min(*source_left_, n);
    }

    void give_back_read_ahead() {
        const std::streamsize unread = egptr() - gptr();
        if (unread == 0) return;
        call(Seek, {PyLong_FromSsize_t(-static_cast<Py_ssize_t>(unread)), PyLong_FromLong(1)});
        setg(nullptr, nullptr, nullptr);
    }

    // end - position, from what seek(0, 1) and seek(0, 2) answer, leaving
    // the file where it was; 0 when not known. The file goes back from the end
    // by a relative seek, and is back when that seek (or, where it answers no
    // number, seek(0, 1)) answers the position it started from. A measurement
    // that cannot be trusted is given up: a seek to the end that fails where
    // the file stays is only a question left open. A position that moved and
    // cannot be put back is the stream's failure, as the reads after it would
    // be wrong.
    uint64_t measure_source() {
        const Owned start = ask(Seek, {PyLong_FromLong(0), PyLong_FromLong(1)});
        const std::optional<long long> here = position_in(start.get());
        if (!here) return 0;
        const Owned end = ask(Seek, {PyLong_FromLong(0), PyLong_FromLong(2)});
        std::optional<long long> now = position_in(end.get());
        if (!now) now = position_now();
        if (*now != *here) return_to(*here, *now);
        if (end.get() == nullptr) return 0;
        return *now > *here ? static_cast<uint64_t>(*now - *here) : 0;
    }

    // A position answered by seek; nullopt for anything but an int that fits.
    static std::optional<long long> position_in(PyObject* answer) {
        if (answer == nullptr || !PyLong_Check(answer)) return std::nullopt;
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(answer, &overflow);
        if (overflow != 0) return std::nullopt;
        return value;
    }

    // Where the file is, by seek(0, 1), once it may have moved: an answer is
    // needed to put it back, so a failure is the stream's.
    long long position_now() {
        const Owned answer = call(Seek, {PyLong_FromLong(0), PyLong_FromLong(1)});
        const std::optional<long long> now = position_in(answer.get());
        if (!now) fail_protocol("Bad stream: seek(0, 1) answered no position while the file's length was measured.");
        return *now;
    }

    // Moves the file from `now` back to `here` by a relative seek.
    void return_to(long long here, long long now) {
        long long offset = 0;
        if (__builtin_sub_overflow(here, now, &offset)) {
            fail_protocol("Bad stream: seek answered positions " + std::to_string(here) + " and " +
                          std::to_string(now) + ", too far apart to return.");
        }
        const Owned answer = call(Seek, {PyLong_FromLongLong(offset), PyLong_FromLong(1)});
        std::optional<long long> back = position_in(answer.get());
        if (!back) back = position_now();
        if (*back != here) {
            fail_protocol("Bad stream: seek(" + std::to_string(offset) + ", 1) from position " + std::to_string(now) +
                          " left the file at " + std::to_string(*back) + ", not back at " + std::to_string(here) + ".");
        }
    }

    Way way_ = Way::Unknown;
    std::optional<bool> measurable_;
    bool peeked_ = false;
    std::optional<uint64_t> source_left_;
};

template <class X, class Save>
void save_to_file(const X& value, py::handle file, Save save) {
    // The save holds what it writes: Python code run by file.write may replace
    // the caller's value (a task given a tensor as its output does) or change
    // a PCF in place, and the writer must not read what that frees. A copy of
    // a tensor or a matrix shares its storage; a PCF or a barcode is copied.
    const X held = value;
    PythonOStreamBuf buf(file);
    std::ostream os(&buf);
    buf.run([&] {
        save(held, os);
        os.flush();
        mw::detail::check_stream(os);
    });
}

template <class E>
void save_tensor_to_file(const mw::Tensor<E>& value, py::handle file) {
    save_to_file(value, file, [](const auto& v, std::ostream& os) { mw::save_tensor(v, os); });
}

template <class X>
void save_object_to_file(const X& value, py::handle file) {
    save_to_file(value, file, [](const auto& v, std::ostream& os) { mw::save_object(v, os); });
}

template <class Load>
py::object load_from_file(py::handle file, Load load) {
    // The adapter is gone before the Python object of the value is made.
    auto value = [&] {
        PythonIStreamBuf buf(file);
        std::istream is(&buf);
        return buf.run([&] {
            auto loaded = load(is);
            buf.finish();
            return loaded;
        });
    }();
    return std::visit([](auto& v) { return py::cast(std::move(v)); }, value);
}

struct IoOps {};

const char* const file_to_write =
    "    file: an object with a write(bytes) method, such as a file opened in binary mode or io.BytesIO;\n"
    "        it is neither flushed nor closed.\n";

const char* const write_errors =
    "Raises:\n"
    "    TypeError: value is not an instance of the class named, or an argument is given by keyword.\n"
    "    RuntimeError: \"Bad stream.\" when writing fails; an exception raised by file.write is its\n"
    "        __cause__ (KeyboardInterrupt and SystemExit are raised as they are). write may take\n"
    "        fewer bytes than offered, answering how many, and is offered the rest again: the save\n"
    "        returns only once every byte was taken. An exception that says what write did is the\n"
    "        __cause__ where it answers None from a raw stream (io.RawIOBase, such as a non-blocking\n"
    "        file or socket that would block: BlockingIOError), a bool, a negative number or more\n"
    "        than it was offered, or takes nothing twice in a row. Any other answer, and None from\n"
    "        any other object, means that every byte was taken. Bytes written before the failure\n"
    "        stay written.\n"
    "    KeyboardInterrupt, or whatever else a signal's handler raises: a signal (Ctrl-C) that comes\n"
    "        while the save runs ends it once the call of write that it came in returns: the save then\n"
    "        checks for signals, and what the handler raises there is raised as it is. A handler that\n"
    "        runs inside write itself (Python code of write, such as a gzip file's, or a buffered\n"
    "        file's write flushing to a full pipe) raises out of write, and that is write's failure:\n"
    "        RuntimeError \"Bad stream.\" with the handler's exception as __cause__, except\n"
    "        KeyboardInterrupt and SystemExit, which are raised as they are.\n";

template <class X>
std::string class_name() {
    return ClassName<X>::name().text;
}

template <class X>
std::string suffix() {
    return snake_case(ElementName<X>::name().text);
}

// Loading refuses a distance matrix holding NaN, so saving one is refused.
template <class X>
std::string nan_distances_error() {
    if constexpr (std::is_same_v<X, mw::DistanceMatrix<float>> || std::is_same_v<X, mw::DistanceMatrix<double>>) {
        return "    RuntimeError: \"Cannot save a distance matrix that contains NaN: it could not be loaded back\"\n"
               "        when an entry is NaN; nothing is written then. An entry made NaN while the save runs\n"
               "        (by file.write, or by another thread meanwhile) is refused the same way when the save\n"
               "        comes to it, after the bytes before it were written.\n";
    } else {
        return "";
    }
}

template <class... E>
void def_tensor_saves(py::class_<IoOps>& cls, std::variant<mw::Tensor<E>...>*) {
    (cls.def_static(("save_" + suffix<E>() + "_tensor").c_str(),
                    [](Saved<mw::Tensor<E>> value, py::handle file) { save_tensor_to_file(*value.value, file); },
                    py::arg("value"), py::arg("file"), py::pos_only(),
                    ("Writes a " + class_name<mw::Tensor<E>>() +
                     " to a binary file object as one record: header, shape and elements in\n"
                     "row-major order (a view is written as the tensor it shows).\n\n"
                     "Arguments:\n"
                     "    value: the tensor to save. A tensor with no axes stores no element and loads back\n"
                     "        holding the default element, so it is saved only when it holds that.\n" +
                     file_to_write + "\nReturns None.\n\n" + write_errors +
                     "    RuntimeError: \"Cannot save a tensor with no axes: its value would be lost\" for a tensor\n"
                     "        (or a point cloud inside one) with no axes holding another value; nothing is\n"
                     "        written then. Such a point cloud put into the tensor while the save runs is\n"
                     "        refused the same way when the save comes to it, after the bytes before it.\n" +
                     nan_distances_error<E>())
                        .c_str()),
     ...);
}

template <class... X>
void def_object_saves(py::class_<IoOps>& cls, std::variant<X...>*) {
    (cls.def_static(("save_" + suffix<X>() + "_object").c_str(),
                    [](Saved<X> value, py::handle file) { save_object_to_file(*value.value, file); }, py::arg("value"),
                    py::arg("file"), py::pos_only(),
                    ("Writes one " + class_name<X>() +
                     " to a binary file object as one record.\n\n"
                     "Arguments:\n"
                     "    value: the object to save.\n" +
                     file_to_write + "\nReturns None.\n\n" + write_errors + nan_distances_error<X>())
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
           "    file: an object with a read(n) method returning bytes, such as a file opened in binary mode,\n"
           "        a compressed file (gzip, bz2, lzma, a zip member, a tar member also of a tar stream)\n"
           "        or io.BytesIO. It is left right after the record, so several records load one after\n"
           "        another: bytes are looked at with peek(n) where the file has it, read ahead and given\n"
           "        back with seek(-k, 1) where it can seek but not peek, and otherwise read as far as the\n"
           "        record goes. seekable and seek are optional: the file is read ahead only when\n"
           "        seekable() says True and a relative seek by 0, seek(0, 1), works; otherwise (missing,\n"
           "        failing, saying no, or seeking only to absolute positions) it is read as far as the\n"
           "        record goes. tell is not used, and seek is only called as seek(0, 1), seek(0, 2) and\n"
           "        seek(k, 1), never with a position the file reported. read(n) must not return more than\n"
           "        n bytes.\n\n"
           "Returns the " +
           what +
           " read.\n\n"
           "Raises:\n"
           "    TypeError: file is given by keyword.\n"
           "    RuntimeError: the reader's message when the data are cut short (\"Unexpected EOF\",\n"
           "        \"Incorrect number of bytes returned (file may be corrupted)\"), are no record, hold\n"
           "        " +
           other +
           ", an unknown type code or corrupt counts, or a PCF\n"
           "        or a distance matrix that its constructor refuses (\"Invalid PCF in saved data: ...\");\n"
           "        \"Bad stream.\" when reading fails, wherever in the record: read raises, returns\n"
           "        something other than bytes (the str of a text-mode file) or is missing, or a seek\n"
           "        that moved the file cannot put it back. An exception raised by the file's method is\n"
           "        the __cause__ (KeyboardInterrupt and SystemExit are raised as they are). When read or\n"
           "        seek breaks its protocol without raising, the message says what it did instead, as in\n"
           "        \"Bad stream: read(n) returned m bytes, more than it was asked for.\"; no value is made\n"
           "        then.\n"
           "    KeyboardInterrupt, or whatever else a signal's handler raises: a signal (Ctrl-C) that comes\n"
           "        while the load runs ends it once the call of the file's method that it came in returns,\n"
           "        also where the file then ends (a pipe whose writer the same Ctrl-C ended): the load then\n"
           "        checks for signals, and what the handler raises there is raised as it is. A handler\n"
           "        that runs inside the file's method itself (Python code of read, such as a gzip file's,\n"
           "        or a read that waits on an empty pipe) raises out of that method, and that is the\n"
           "        method's failure: RuntimeError \"Bad stream.\" with the handler's exception as\n"
           "        __cause__, except KeyboardInterrupt and SystemExit, which are raised as they are.\n";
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
        [](py::handle file) { return load_from_file(file, [](std::istream& is) { return mw::load_tensor(is); }); },
        py::arg("file"), py::pos_only(),
        load_doc("tensor", class_list(static_cast<mw::AnyTensor*>(nullptr)), "an object rather than a tensor").c_str());
    def_object_saves(cls, static_cast<mw::AnyObject*>(nullptr));
    cls.def_static(
        "load_object_from_file",
        [](py::handle file) { return load_from_file(file, [](std::istream& is) { return mw::load_object(is); }); },
        py::arg("file"), py::pos_only(),
        load_doc("object", class_list(static_cast<mw::AnyObject*>(nullptr)), "a tensor rather than an object").c_str());
}

}  // namespace mw_py
