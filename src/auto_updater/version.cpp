/*
 * Turns release numbers into comparable component lists and reads the update manifest, whose
 * version goes through the same number parser. The JSON parser feeds its events to a handler that
 * tracks the nesting depth and keeps only the top-level version and url. A value that breaks the
 * rules makes the handler store its own message and stop the parser. The reading function then
 * adds the position to that message, or checks that nothing but blanks follows the document.
 */
#include "auto_updater/version.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <limits>
#include <optional>

#include "base/log_text.hpp"
#include "base/text.hpp"

namespace zelvo::auto_updater {

namespace json = boost::json;

// Every piece between dots must be a number, so an empty text, "1..2" and "1.2." all fail.
Result<Version> Version::parse(std::string_view text) {
    std::vector<std::uint32_t> components;
    std::string_view rest = text;
    for (;;) {
        const auto dot = rest.find('.');
        std::string_view piece = rest.substr(0, dot);
        // One leading plus is dropped, so "+5" reads as 5. A lone "+" and the second plus of "++5"
        // remain and fail as invalid digits.
        if (piece.starts_with('+') && piece.size() > 1) piece.remove_prefix(1);
        const char* reason = nullptr;
        std::uint64_t value = 0;
        if (piece.empty()) reason = "cannot parse integer from empty string";
        for (const char c : piece) {
            if (c < '0' || c > '9') {
                reason = "invalid digit found in string";
                break;
            }
            value = value * 10 + static_cast<unsigned>(c - '0');
            // Checked after each digit, so the 64-bit value cannot overflow: it reaches at most
            // 4294967295 * 10 + 9. 4294967295 passes and 4294967296 is refused.
            if (value > std::numeric_limits<std::uint32_t>::max()) {
                reason = "number too large to fit in target type";
                break;
            }
        }
        if (reason) return fail(fmt::format("Invalid version number {} ({})", text, reason));
        components.push_back(static_cast<std::uint32_t>(value));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return Version(std::move(components));
}

std::string Version::text() const { return fmt::format("{}", fmt::join(components_, ".")); }

std::string Version::debug() const { return fmt::format("Version({})", text()); }

std::string VersionResponse::debug() const {
    // The address is the update server's text: cut and escaped, so it cannot forge or flood a log line.
    const auto shown = log_cut(url);
    // The ellipsis stands outside the quotes and shows that the address was cut.
    return fmt::format("VersionResponse {{ version: {}, url: {}{} }}", version.debug(), zelvo::quoted(shown),
                       shown.size() < url.size() ? "…" : "");
}

namespace {

// Reads the manifest event by event, so repeated members and exact types stay visible.
class ManifestHandler {
public:
    // The parser requires these four limits. The largest size_t switches them off, which leaves
    // the length of the text as the bound.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    // Either member stays empty until its value is accepted, which is also how a repeated or
    // missing field is noticed.
    std::optional<Version> version;
    std::optional<std::string> url;
    std::string problem;  // set when a handler refuses the document

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_object_begin(json::error_code& ec) { return begin_container("map", Form::object, ec); }
    bool on_array_begin(json::error_code& ec) { return begin_container("sequence", Form::array, ec); }

    bool on_object_end(std::size_t, json::error_code& ec) {
        // Only the outermost object must have both fields; nested ones just lower the depth.
        if (--depth_ != 0) return true;
        if (!version) return refuse("missing field `version`", ec);
        if (!url) return refuse("missing field `url`", ec);
        return true;
    }
    bool on_array_end(std::size_t n, json::error_code& ec) {
        if (--depth_ != 0) return true;
        // Only 0 or 1 can fail here, since a third element is refused as soon as it is read.
        if (n != 2) return refuse(fmt::format("invalid length {}, expected an array of two elements", n), ec);
        return true;
    }

    // A long or escaped key may arrive in several parts; on_key brings the last one. Keys of
    // nested objects are not gathered.
    bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
        if (depth_ == 1) text_.append(part.data(), part.size());
        return true;
    }
    bool on_key(json::string_view part, std::size_t, json::error_code& ec) {
        if (depth_ != 1) return true;
        text_.append(part.data(), part.size());
        // Kept for the value that follows, which arrives in a separate event.
        field_ = text_ == "version" ? Field::version : text_ == "url" ? Field::url : Field::other;
        const bool seen = (field_ == Field::version && version) || (field_ == Field::url && url);
        if (seen) return refuse(fmt::format("duplicate field `{}`", text_), ec);
        // The same buffer gathers the string value next, so the key must not stay in it.
        text_.clear();
        return true;
    }

    bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
        if (depth_ == 1) text_.append(part.data(), part.size());
        return true;
    }
    bool on_string(json::string_view part, std::size_t, json::error_code& ec) {
        // Strings in nested containers are skipped; a string as the whole document is refused.
        if (depth_ != 1) return depth_ > 1 || refuse("invalid type: string, expected struct VersionResponse", ec);
        text_.append(part.data(), part.size());
        // Called once for each top-level value, because in the array form every call moves on by
        // one position.
        const Field field = current_field();
        std::string value = std::move(text_);
        text_.clear();
        if (field == Field::version) {
            auto parsed = Version::parse(value);
            if (!parsed) return refuse(parsed.error().message(), ec);
            version = std::move(*parsed);
        } else if (field == Field::url) {
            url = std::move(value);
        } else if (field == Field::too_many) {
            return refuse("invalid length 3, expected an array of two elements", ec);
        }
        return true;
    }

    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t, json::string_view, json::error_code& ec) { return scalar("integer", ec); }
    bool on_uint64(std::uint64_t, json::string_view, json::error_code& ec) { return scalar("integer", ec); }
    bool on_double(double, json::string_view, json::error_code& ec) { return scalar("floating point", ec); }
    bool on_bool(bool, json::error_code& ec) { return scalar("boolean", ec); }
    bool on_null(json::error_code& ec) { return scalar("null", ec); }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

private:
    enum class Form { none, object, array };
    enum class Field { version, url, other, too_many };

    // The field the next value at the top level fills; for the array form, by position.
    Field current_field() {
        if (form_ == Form::object) return field_;
        switch (index_++) {
        case 0: return Field::version;
        case 1: return Field::url;
        default: return Field::too_many;
        }
    }

    // A container directly inside the document is accepted only under an unknown key. In {"notes":
    // {"version": "9"}} the inner version lies at depth 2 and is ignored. The array form has no
    // unknown fields, so any nested container is refused.
    bool begin_container(const char* kind, Form form, json::error_code& ec) {
        if (depth_ == 0) form_ = form;
        else if (depth_ == 1 && current_field() != Field::other) return wrong_type(kind, ec);
        ++depth_;
        return true;
    }

    bool scalar(const char* kind, json::error_code& ec) {
        if (depth_ == 0) return refuse(fmt::format("invalid type: {}, expected struct VersionResponse", kind), ec);
        if (depth_ == 1 && current_field() != Field::other) return wrong_type(kind, ec);
        return true;
    }

    bool wrong_type(const char* kind, json::error_code& ec) {
        // index_ has already moved past the value: 3 means a third element, whose type no longer
        // matters.
        if (form_ == Form::array && index_ > 2)
            return refuse("invalid length 3, expected an array of two elements", ec);
        return refuse(fmt::format("invalid type: {}, expected a string", kind), ec);
    }

    // The parser stops on false with ec set, so event methods can return this result directly.
    bool refuse(std::string text, json::error_code& ec) {
        problem = std::move(text);
        ec = json::error::syntax;  // any code: the handler's own text is what gets reported
        return false;
    }

    // Number of open containers: 0 outside the document's value, 1 directly inside it.
    int depth_ = 0;
    Form form_ = Form::none;
    Field field_ = Field::other;
    std::size_t index_ = 0;
    std::string text_;
};

}  // namespace

Result<VersionResponse> read_version_response(std::string_view text) {
    json::basic_parser<ManifestHandler> parser{json::parse_options{}};
    json::error_code ec;
    // false says that no more text follows, so a manifest cut off in the middle is an error.
    const auto consumed = parser.write_some(false, text.data(), text.size(), ec);
    const auto& handler = parser.handler();
    if (ec) {
        // An empty problem means that the JSON itself is malformed, and the parser's message is
        // used.
        const std::string what = handler.problem.empty() ? ec.message() : handler.problem;
        return fail(fmt::format("Failed to parse version info: {} {}", what, text_position(text, consumed)));
    }
    const auto rest = text.substr(consumed);
    if (const auto extra = rest.find_first_not_of(" \t\r\n"); extra != std::string_view::npos)
        return fail(
            fmt::format("Failed to parse version info: trailing characters {}", text_position(text, consumed + extra)));
    // Both are set here: the handler accepts only an object with both fields or an array of two
    // strings.
    return VersionResponse{*handler.version, *handler.url};
}

}  // namespace zelvo::auto_updater
