#pragma once

// Docstrings written once for a family of classes. A text names the parts that
// differ between the classes with {placeholders}; a DocText holds the values of
// one class and fills them in, so help() of every class names its own types.
//
//     mw_py::DocText doc{{"Self", "Float32Tensor"}, {"E", "float"}};
//     cls.def("copy", ..., doc("Returns a new {Self} ..."));
//
// Texts are written one logical line per paragraph or argument; the filled text
// is wrapped to kWidth columns, and the continuation of an argument line
// ("name: ...", "f, g: ...") is indented four columns further.
//
// The filled texts live as long as the DocText; the binding library copies a
// docstring when it registers it, so a DocText local to a registration function
// is enough.

#include <algorithm>
#include <cctype>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mw_py {

class DocText {
public:
    using Field = std::pair<std::string, std::string>;

    DocText(std::initializer_list<Field> fields) : fields_(fields) {}

    static constexpr size_t kWidth = 100;

    // The text with every {name} of a field replaced by the field's value, wrapped.
    const char* operator()(std::string_view text) {
        std::string out(text);
        for (const auto& [name, value] : fields_) {
            const std::string token = "{" + name + "}";
            for (size_t at = out.find(token); at != std::string::npos; at = out.find(token, at + value.size())) {
                out.replace(at, token.size(), value);
            }
        }
        return filled_.emplace_back(wrap(out)).c_str();
    }

    static std::string wrap(const std::string& text) {
        std::string out;
        size_t begin = 0;
        while (begin <= text.size()) {
            const size_t end = std::min(text.find('\n', begin), text.size());
            wrap_line(std::string_view(text).substr(begin, end - begin), out);
            if (end == text.size()) break;
            out += '\n';
            begin = end + 1;
        }
        return out;
    }

private:
    // "name: " or "a, b: " after the indentation: an argument line.
    static bool is_argument_line(std::string_view line) {
        size_t k = 0;
        for (;;) {
            const size_t word = k;
            while (k < line.size() && (std::isalnum(static_cast<unsigned char>(line[k])) || line[k] == '_')) ++k;
            if (k == word) return false;
            if (line.substr(k, 2) == ": ") return true;
            if (line.substr(k, 2) != ", ") return false;
            k += 2;
        }
    }

    static void wrap_line(std::string_view line, std::string& out) {
        if (line.size() <= kWidth) {
            out += line;
            return;
        }
        const size_t indent = line.find_first_not_of(' ');
        const std::string hanging(indent + (is_argument_line(line.substr(indent)) ? 4 : 0), ' ');
        size_t column = 0;
        bool first = true;
        size_t at = indent;
        out.append(indent, ' ');
        column = indent;
        while (at < line.size()) {
            const size_t next = std::min(line.find(' ', at), line.size());
            const std::string_view word = line.substr(at, next - at);
            if (!first && column + 1 + word.size() > kWidth) {
                out += '\n';
                out += hanging;
                column = hanging.size();
            } else if (!first) {
                out += ' ';
                ++column;
            }
            out += word;
            column += word.size();
            first = false;
            at = line.find_first_not_of(' ', next);
            if (at == std::string_view::npos) break;
        }
    }

    std::vector<Field> fields_;
    std::deque<std::string> filled_;  // stable addresses for the returned texts
};

}  // namespace mw_py
