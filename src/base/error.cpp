/*
 * Turns an error and its chain of causes into one multi-line text. The chain is first collected as
 * borrowed pointers, because the layout depends on its length: no cause gives the bare message,
 * one an indented text, several a list numbered from 0.
 */
#include "base/error.hpp"

#include <fmt/format.h>

#include <string_view>
#include <vector>

namespace zelvo {

namespace {

// Appends `text` line by line: the first line after `first_prefix`, the others after `indent`.
void append_indented(std::string& out, std::string_view text, std::string_view first_prefix, std::string_view indent) {
    std::string_view prefix = first_prefix;
    for (;;) {
        const auto end = text.find('\n');
        out += prefix;
        out += text.substr(0, end);
        // With no newline left, substr has already taken the whole rest, so even an empty message
        // gets its prefix.
        if (end == std::string_view::npos) return;
        out += '\n';
        text.remove_prefix(end + 1);
        prefix = indent;
    }
}

}  // namespace

std::string Error::report() const {
    std::vector<const Error*> causes;
    for (const Error* c = cause(); c; c = c->cause()) causes.push_back(c);

    std::string out = message_;
    if (causes.empty()) return out;
    out += "\n\nCaused by:";
    if (causes.size() == 1) {
        out += '\n';
        append_indented(out, causes.front()->message(), "    ", "    ");
        return out;
    }
    for (std::size_t i = 0; i < causes.size(); ++i) {
        out += '\n';
        // The number takes five columns and ": " two, so continuation lines indented by seven
        // spaces align with the text.
        append_indented(out, causes[i]->message(), fmt::format("{:>5}: ", i), "       ");
    }
    return out;
}

}  // namespace zelvo
