#include "web_server/audio_capture_config_reader.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <fmt/format.h>

#include "base/log_text.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

namespace zelvo::web_server {

namespace json = boost::json;

namespace {

constexpr std::string_view TAG_MEMBER = "type";
constexpr std::string_view RATE_MEMBER = "sample_rate";
constexpr std::string_view APPLICATION_MEMBER = "application";
constexpr std::string_view LOOPBACK_TAG = "loopback";
constexpr std::string_view APPLICATION_TAG = "application";
constexpr std::string_view TAG_EXPECTED = "variant identifier";
constexpr std::string_view RATE_EXPECTED = "u64";
constexpr std::string_view APPLICATION_EXPECTED = "a string";
constexpr std::size_t ARRAY_FORM_LENGTH = 2;              // the tag and the one field
constexpr std::size_t APPLICATION_ARRAY_FORM_LENGTH = 3;  // the tag, the rate and the application

enum class Slot { none, tag, rate, application, other };

// The SAX handler: it sees every member, so duplicates, exact kinds and positions are visible.
// Faults of the text itself (syntax, the tag) stop the parse at once and carry a position; faults
// in the variant's field are kept and reported only once the whole value has been read, without
// a position.
class ConfigHandler {
public:
    // basic_parser takes these limits from its handler; the largest size_t leaves the sizes
    // unbounded here.
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    std::optional<std::string> text_fault;   // stops the parse; gets a position
    std::optional<std::string> field_fault;  // the first fault of the variant's field
    bool is_array = false;
    bool tag_seen = false;
    bool rate_seen = false;
    std::size_t array_length = 0;
    std::uint64_t sample_rate = 0;
    // The "application" member counts only for its variant, whose tag may come after it: its
    // faults are kept apart until the tag is known.
    bool application_variant = false;
    bool application_seen = false;
    std::string application;
    std::optional<std::string> application_fault;

    std::size_t expected_array_length() const {
        return application_variant ? APPLICATION_ARRAY_FORM_LENGTH : ARRAY_FORM_LENGTH;
    }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code&) { return true; }

    bool on_object_begin(json::error_code& ec) { return on_container_begin("map", ec); }
    bool on_array_begin(json::error_code& ec) {
        if (depth_ == 0) is_array = true;
        return on_container_begin("sequence", ec);
    }

    bool on_object_end(std::size_t, json::error_code& ec) {
        // Checked only when the outermost object closes: {"sample_rate":48000} stops here for want
        // of the tag.
        if (--depth_ == 0 && !tag_seen) return stop(ec, fmt::format("missing field `{}`", TAG_MEMBER));
        return true;
    }
    bool on_array_end(std::size_t n, json::error_code& ec) {
        if (--depth_ != 0) return true;
        array_length = n;
        // Only [] stops with a position; other wrong lengths, such as 1 for ["loopback"], are
        // judged after the parse.
        if (n == 0) return stop(ec, length_fault(0));
        return true;
    }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        if (depth_ == 1) text_.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
        if (depth_ != 1) return true;
        text_.append(s.data(), s.size());
        slot_ = Slot::other;
        if (text_ == TAG_MEMBER) {
            if (tag_seen) return stop(ec, fmt::format("duplicate field `{}`", TAG_MEMBER));
            tag_seen = true;
            slot_ = Slot::tag;
        } else if (text_ == RATE_MEMBER) {
            if (rate_seen) keep_field_fault(fmt::format("duplicate field `{}`", RATE_MEMBER));
            rate_seen = true;
            slot_ = Slot::rate;
        } else if (text_ == APPLICATION_MEMBER) {
            if (application_seen && !application_fault)
                application_fault = fmt::format("duplicate field `{}`", APPLICATION_MEMBER);
            application_seen = true;
            slot_ = Slot::application;
        }
        text_.clear();
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
        text_.append(s.data(), s.size());
        // Kept raw so that the tag is compared unaltered; log_text() shapes only the message.
        std::string value = std::move(text_);
        text_.clear();
        return on_scalar(fmt::format("string \"{}\"", log_text(value)), ec, &value);
    }

    bool on_number_part(json::string_view s, json::error_code&) {
        text_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, json::string_view s, json::error_code& ec) {
        // 48000 arrives here, not in on_uint64(), because it fits a signed integer; only negatives
        // become faults.
        if (i >= 0) return on_unsigned(static_cast<std::uint64_t>(i), s, ec);
        return on_number(s, "invalid value: integer", ec);
    }
    bool on_uint64(std::uint64_t u, json::string_view s, json::error_code& ec) { return on_unsigned(u, s, ec); }
    bool on_double(double, json::string_view s, json::error_code& ec) {
        // Appended here so the number can be inspected whole, which is why on_number() gets an
        // empty piece. 1.5 and 1e3 count as floating point, 18446744073709551616 (2^64) as an
        // integer out of range.
        text_.append(s.data(), s.size());
        // An integer beyond 64 bits arrives here too; it is still an integer, just out of range.
        const bool integral = text_.find_first_of(".eE") == std::string::npos;
        return on_number({}, integral ? "invalid value: integer" : "invalid type: floating point", ec);
    }
    bool on_bool(bool b, json::error_code& ec) { return on_scalar(fmt::format("boolean `{}`", b), ec); }
    bool on_null(json::error_code& ec) { return on_scalar("null", ec); }
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

    std::string length_fault(std::size_t found) const {
        return fmt::format("invalid length {}, expected an array of {} elements", found, expected_array_length());
    }

    // The first fault wins: ["loopback","x",1] reports the string, not the length 3.
    void keep_field_fault(std::string fault) {
        if (!field_fault) field_fault = std::move(fault);
    }

private:
    // Returning false with ec set ends the parse; read_audio_capture_config() prefers text_fault
    // to the message of ec.
    bool stop(json::error_code& ec, std::string fault) {
        text_fault = std::move(fault);
        ec = json::error::syntax;  // replaced by text_fault; only stops the parser
        return false;
    }

    // Which part of the configuration a value at depth 1 fills.
    Slot slot_of_value() {
        if (!is_array) return slot_;
        const auto index = element_++;
        if (index == 2 && application_variant) return Slot::application;
        return index == 0 ? Slot::tag : index == 1 ? Slot::rate : Slot::other;
    }

    bool on_container_begin(std::string_view kind, json::error_code& ec) {
        // The depth before entry decides: 0 is the configuration itself, 1 is a nested container,
        // which is a fault as tag or rate and ignored elsewhere.
        const auto depth = depth_++;
        if (depth == 0) return true;
        if (depth == 1) return on_value(kind, ec, nullptr, nullptr);
        return true;
    }

    bool on_scalar(std::string_view kind, json::error_code& ec, const std::string* string = nullptr,
                   const std::uint64_t* unsigned_value = nullptr) {
        if (depth_ == 0)
            return stop(ec, fmt::format("invalid type: {}, expected an object or array", without_prefix(kind)));
        if (depth_ == 1) return on_value(kind, ec, string, unsigned_value);
        return true;
    }

    // Passing the address of u is what marks the value as usable for the rate; given a kind alone,
    // on_value() keeps a fault.
    bool on_unsigned(std::uint64_t u, json::string_view s, json::error_code& ec) {
        text_.append(s.data(), s.size());
        const auto kind = fmt::format("integer `{}`", log_text(text_));
        text_.clear();
        return on_scalar(kind, ec, nullptr, &u);
    }

    // kind_prefix already names the fault: -1 becomes "invalid value: integer `-1`", to which
    // on_value() adds the expected type.
    bool on_number(json::string_view s, std::string_view kind_prefix, json::error_code& ec) {
        text_.append(s.data(), s.size());
        const auto kind = fmt::format("{} `{}`", kind_prefix, log_text(text_));
        text_.clear();
        return on_scalar(kind, ec);
    }

    // A value of the configuration itself: the tag, the rate or one to ignore.
    bool on_value(std::string_view kind, json::error_code& ec, const std::string* string,
                  const std::uint64_t* unsigned_value) {
        switch (slot_of_value()) {
        case Slot::tag:
            if (is_array) tag_seen = true;
            if (!string)
                return stop(ec, fmt::format("invalid type: {}, expected {}", without_prefix(kind), TAG_EXPECTED));
            if (*string == APPLICATION_TAG) {
                application_variant = true;
                return true;
            }
            if (*string != LOOPBACK_TAG)
                return stop(ec, fmt::format("unknown variant `{}`, expected `{}`", log_text(*string), LOOPBACK_TAG));
            return true;
        case Slot::rate:
            if (is_array) rate_seen = true;
            if (unsigned_value) sample_rate = *unsigned_value;
            else if (kind.starts_with("invalid "))
                keep_field_fault(fmt::format("{}, expected {}", kind, RATE_EXPECTED));
            else keep_field_fault(fmt::format("invalid type: {}, expected {}", kind, RATE_EXPECTED));
            return true;
        case Slot::application:
            if (is_array) application_seen = true;
            if (string) application = *string;
            else if (!application_fault)
                application_fault =
                    fmt::format("invalid type: {}, expected {}", without_prefix(kind), APPLICATION_EXPECTED);
            return true;
        case Slot::none:
        case Slot::other: return true;
        }
        return true;
    }

    // A number's kind comes prefixed with the kind of fault it would be for the rate; as a tag
    // every wrong value is a wrong type.
    static std::string_view without_prefix(std::string_view kind) {
        // For a tag, "invalid value: integer `-1`" is cut to "integer `-1`", and the caller puts
        // "invalid type: " in front.
        for (std::string_view prefix : {"invalid value: ", "invalid type: "})
            if (kind.starts_with(prefix)) return kind.substr(prefix.size());
        return kind;
    }

    // Containers now open: 0 outside the value, 1 among the configuration's own members.
    std::size_t depth_ = 0;
    std::size_t element_ = 0;  // index of the next element of the top-level array
    Slot slot_ = Slot::none;
    std::string text_;  // the parts of the key, string or number being read
};

bool is_json_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<audio_capture::AudioCaptureConfig> read_audio_capture_config(std::string_view text) {
    json::basic_parser<ConfigHandler> parser(json::parse_options{});
    json::error_code ec;
    auto consumed = parser.write_some(false, text.data(), text.size(), ec);
    auto& config = parser.handler();
    if (ec) {
        const auto description = config.text_fault ? *config.text_fault : ec.message();
        return fail(fmt::format("{} {}", description, text_position(text, consumed)));
    }
    if (config.is_array && config.array_length != config.expected_array_length())
        config.keep_field_fault(config.length_fault(config.array_length));
    if (config.field_fault) return fail(*config.field_fault);
    if (!config.rate_seen) return fail(fmt::format("missing field `{}`", RATE_MEMBER));
    if (config.application_variant) {
        if (config.application_fault) return fail(*config.application_fault);
        if (!config.application_seen) return fail(fmt::format("missing field `{}`", APPLICATION_MEMBER));
    }

    while (consumed < text.size() && is_json_whitespace(text[consumed])) ++consumed;
    if (consumed < text.size()) return fail(fmt::format("trailing characters {}", text_position(text, consumed)));
    if (!config.application_variant)
        return audio_capture::AudioCaptureConfig{.sample_rate = config.sample_rate, .application = std::nullopt};
    return audio_capture::AudioCaptureConfig{.sample_rate = config.sample_rate,
                                             .application = std::move(config.application)};
}

}  // namespace zelvo::web_server
