/*
 * Reads an MSI package as a compound file through libgsf and computes the digest to compare with
 * the signed one. open_msi() wraps the root storage, read_signature_streams() takes the
 * signature's bytes from it, and msi_content_digest() walks the tree. The walk feeds a single
 * OpenSSL context, so the order of entries shapes the result. QuietLibgsf marks the current thread
 * during this work, and the log filter drops messages from a marked thread.
 */
#include <gsf/gsf-infile-msole.h>
#include <gsf/gsf-infile.h>
#include <gsf/gsf-input-stdio.h>
#include <gsf/gsf-input.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/linux/authenticode.hpp"

namespace zelvo::platform::signature {

namespace {

// The literal is in two parts because a hex escape takes in all the hex digits that follow:
// joined, the D would become part of the number.
constexpr std::string_view DIGITAL_SIGNATURE_STREAM =
    "\x05"
    "DigitalSignature";
constexpr std::string_view SIGNATURE_EX_STREAM =
    "\x05"
    "MsiDigitalSignatureEx";
// 1,048,576 bytes. The size comes from the file, so it is held to this limit before memory is
// allocated for it.
constexpr std::size_t MAX_SIGNATURE_SIZE = 1 << 20;
// Bounds the recursion of hash_storage(): the root is depth 0, storages at depth 32 are still
// hashed, and one at depth 33 is refused.
constexpr int MAX_STORAGE_DEPTH = 32;

// Gives up one reference, not the object itself: whatever else holds a reference keeps it alive.
struct GObjectDeleter {
    void operator()(void* object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectDeleter>;

struct GErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

std::string error_text(const GErrorPtr& error, std::string_view fallback) {
    return error && error->message ? std::string(error->message) : std::string(fallback);
}

// libgsf warns on standard error about the damaged files it meets (some of it without a log
// domain); a refusal says enough. Other threads' messages pass on unchanged.
thread_local bool reading_package = false;

void filter_log(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    if (!reading_package) g_log_default_handler(domain, level, message, nullptr);
}

void silence_libgsf() {
    static std::once_flag once;
    // Log handlers belong to the process, and setting them again would add more of them, so this
    // happens once.
    std::call_once(once, [] {
        // GLib picks a handler whose mask holds all the bits of a message, so the two flags are
        // listed along with the levels.
        const auto levels =
            GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO |
                           G_LOG_LEVEL_DEBUG | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
        // The null entry stands for messages without a domain.
        for (const char* domain : {"libgsf", "libgsf:msole", static_cast<const char*>(nullptr)}) {
            g_log_set_handler(domain, levels, filter_log, nullptr);
        }
    });
}

std::unexpected<SignatureRefusal> unreadable(std::string detail) {
    return refuse(SignatureProblem::unreadable_package, std::move(detail));
}

// One entry of a storage, with its name as the compound file stores it (UTF-16LE).
struct Entry {
    GObjectPtr<GsfInput> input;
    std::string name;
    Bytes raw_name;  // UTF-16LE with its terminating NUL, as the directory holds it
    bool is_storage = false;
};

Verdict<std::vector<Entry>> entries_of(GsfInfile* storage) {
    const int count = gsf_infile_num_children(storage);
    if (count < 0) return unreadable("a storage cannot be listed");
    std::vector<Entry> entries;
    entries.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        const char* name = gsf_infile_name_by_index(storage, i);
        GErrorPtr error;
        GError* raw_error = nullptr;
        GObjectPtr<GsfInput> child(gsf_infile_child_by_index(storage, i));
        if (!name || !child) return unreadable("an entry cannot be opened");
        glong units = 0;
        gunichar2* utf16 = g_utf8_to_utf16(name, -1, nullptr, &units, &raw_error);
        error.reset(raw_error);
        if (!utf16) return unreadable(error_text(error, "an entry name cannot be read"));
        // Two bytes a unit, low byte first whatever the host's byte order, and the zero fill
        // leaves the terminator: "AB" becomes 41 00 42 00 00 00.
        Bytes raw((std::size_t(units) + 1) * 2, 0);
        for (glong u = 0; u < units; ++u) {
            raw[std::size_t(u) * 2] = std::uint8_t(utf16[u] & 0xff);
            raw[std::size_t(u) * 2 + 1] = std::uint8_t(utf16[u] >> 8);
        }
        g_free(utf16);
        // The type alone does not decide: libgsf can present a stream as an infile too, with a
        // negative child count. An empty storage has 0 children and still counts as a storage.
        const bool is_storage = GSF_IS_INFILE(child.get()) && gsf_infile_num_children(GSF_INFILE(child.get())) >= 0;
        entries.push_back({std::move(child), name, std::move(raw), is_storage});
    }
    return entries;
}

// Raw names compared byte by byte up to the shorter one's terminator; a name equal to another's
// start sorts after it.
bool raw_name_less(const Entry& a, const Entry& b) {
    const auto common = std::min(a.raw_name.size(), b.raw_name.size());
    if (const int diff = std::memcmp(a.raw_name.data(), b.raw_name.data(), common); diff != 0) return diff < 0;
    return a.raw_name.size() < b.raw_name.size();
}

// Feeds the stream in pieces of at most 65,536 bytes: 150,000 bytes go in as 65,536, 65,536 and
// 18,928. An empty stream adds nothing to the digest.
Verdict<> hash_stream(GsfInput* stream, EVP_MD_CTX* ctx) {
    std::array<guint8, 64 * 1024> buffer;
    gsf_off_t remaining = gsf_input_size(stream);
    if (remaining < 0) return unreadable("a stream has no size");
    while (remaining > 0) {
        const auto n = std::size_t(std::min<gsf_off_t>(remaining, gsf_off_t(buffer.size())));
        if (!gsf_input_read(stream, n, buffer.data())) return unreadable("a stream cannot be read to its end");
        if (EVP_DigestUpdate(ctx, buffer.data(), n) != 1) return unreadable("the digest cannot be computed");
        remaining -= gsf_off_t(n);
    }
    return {};
}

// Hashes a storage's entries in name order, going down into nested storages where they occur, and
// adds the storage's own class id last. A nested storage's id therefore follows its content and
// comes before the next entry of its parent.
Verdict<> hash_storage(GsfInfile* storage, EVP_MD_CTX* ctx, int depth) {
    if (depth > MAX_STORAGE_DEPTH) return unreadable("storages are nested too deeply");
    auto entries = entries_of(storage);
    if (!entries) return std::unexpected(entries.error());
    std::sort(entries->begin(), entries->end(), raw_name_less);
    // Sorting has put equal names side by side, so comparing neighbours finds them all. Two equal
    // names would leave the order of hashing undecided.
    for (std::size_t i = 1; i < entries->size(); ++i) {
        if ((*entries)[i - 1].raw_name == (*entries)[i].raw_name) return unreadable("two entries share a name");
    }
    for (auto& entry : *entries) {
        // The signature cannot cover itself, so its streams are left out at the root. Entries with
        // these names inside a nested storage are hashed like others.
        if (depth == 0 && (entry.name == DIGITAL_SIGNATURE_STREAM || entry.name == SIGNATURE_EX_STREAM)) continue;
        auto hashed = entry.is_storage ? hash_storage(GSF_INFILE(entry.input.get()), ctx, depth + 1)
                                       : hash_stream(entry.input.get(), ctx);
        if (!hashed) return hashed;
    }
    std::array<guint8, 16> class_id{};
    if (!GSF_IS_INFILE_MSOLE(storage) || !gsf_infile_msole_get_class_id(GSF_INFILE_MSOLE(storage), class_id.data())) {
        return unreadable("a storage's class id cannot be read");
    }
    if (EVP_DigestUpdate(ctx, class_id.data(), class_id.size()) != 1)
        return unreadable("the digest cannot be computed");
    return {};
}

}  // namespace

// Remembers the thread's earlier mark, so the end of a nested object does not turn messages back
// on for the outer one.
QuietLibgsf::QuietLibgsf() : outer_(reading_package) {
    silence_libgsf();
    reading_package = true;
}
QuietLibgsf::~QuietLibgsf() { reading_package = outer_; }

class MsiPackage {
public:
    // Takes over the caller's reference to the root and releases it with the package.
    explicit MsiPackage(GsfInfile* root) : root_(root) {}
    GsfInfile* root() const { return root_.get(); }

private:
    GObjectPtr<GsfInfile> root_;
};

void MsiPackageDeleter::operator()(MsiPackage* package) const { delete package; }

Verdict<MsiPackagePtr> open_msi(int fd, const std::filesystem::path& path) {
    // A duplicate of its own, read from the start and closed by libgsf; it shares the open file.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return unreadable("the file cannot be opened");
    std::FILE* stream = fdopen(own, "rb");
    // Until fdopen() succeeds the descriptor is closed by itself; afterwards it belongs to the
    // stream, and fclose() closes both.
    if (!stream) {
        close(own);
        return unreadable("the file cannot be opened");
    }
    // The offset is shared with fd, which may have been read already, so this rewinds both.
    if (std::fseek(stream, 0, SEEK_SET) != 0) {
        std::fclose(stream);
        return unreadable("the file cannot be read");
    }
    // FALSE lets the input close the stream when it goes; if no input was made, the stream is
    // still to be closed here.
    GObjectPtr<GsfInput> input(gsf_input_stdio_new_FILE(path.c_str(), stream, FALSE));
    if (!input) {
        std::fclose(stream);
        return unreadable("the file cannot be read");
    }
    GError* raw_error = nullptr;
    // The root keeps its own hold on the input, so the local reference can go at the end of the
    // function.
    GsfInfile* root = gsf_infile_msole_new(input.get(), &raw_error);
    GErrorPtr error(raw_error);
    if (!root) {
        return refuse(SignatureProblem::unreadable_package,
                      "not a Windows Installer package: " + error_text(error, "no compound file"));
    }
    return MsiPackagePtr(new MsiPackage(root));
}

// A storage that cannot be listed has a negative count, so the loop does not run and the name
// counts as absent.
bool has_entry(GsfInfile* storage, std::string_view name) {
    for (int i = 0, count = gsf_infile_num_children(storage); i < count; ++i) {
        const char* entry = gsf_infile_name_by_index(storage, i);
        if (entry && entry == name) return true;
    }
    return false;
}

Verdict<SignatureStreams> read_signature_streams(MsiPackage& package) {
    SignatureStreams streams;
    GsfInfile* root = package.root();
    streams.has_signature_ex = has_entry(root, SIGNATURE_EX_STREAM);
    // Looked up by name first, to tell a missing stream from one that cannot be opened: the first
    // leaves digital_signature unset, the second is refused as unreadable.
    if (!has_entry(root, DIGITAL_SIGNATURE_STREAM)) return streams;
    GObjectPtr<GsfInput> stream(gsf_infile_child_by_name(root, std::string(DIGITAL_SIGNATURE_STREAM).c_str()));
    if (!stream) return unreadable("the signature stream cannot be opened");
    if (GSF_IS_INFILE(stream.get()) && gsf_infile_num_children(GSF_INFILE(stream.get())) >= 0) {
        return unreadable("the signature is a storage, not a stream");
    }
    const gsf_off_t size = gsf_input_size(stream.get());
    if (size < 0 || std::uint64_t(size) > MAX_SIGNATURE_SIZE) {
        return unreadable("the signature stream is too large");
    }
    Bytes bytes(std::size_t(size), 0);
    // An empty stream needs no read, yet digital_signature is still set, to zero bytes.
    if (size > 0 && !gsf_input_read(stream.get(), bytes.size(), bytes.data())) {
        return unreadable("the signature stream cannot be read");
    }
    streams.digital_signature = std::move(bytes);
    return streams;
}

Verdict<Bytes> msi_content_digest(MsiPackage& package, const EVP_MD* md) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) {
        return unreadable("the digest cannot be computed");
    }
    if (auto hashed = hash_storage(package.root(), ctx.get(), 0); !hashed) return std::unexpected(hashed.error());
    Bytes digest(std::size_t(EVP_MAX_MD_SIZE), 0);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) != 1) {
        return unreadable("the digest cannot be computed");
    }
    // The buffer has room for the longest digest and is cut to what was written, such as 32 bytes
    // for SHA-256, so that it can be compared whole with the signed digest.
    digest.resize(length);
    return digest;
}

}  // namespace zelvo::platform::signature
