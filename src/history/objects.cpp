// The history's object store: each version of a file once, named by its SHA-256, compressed with
// zstd, the next version of a file as a delta against the one before where that is smaller.
//
// An object is input like every other file of the history (see checks.cpp): it is reached only
// below the data folder without links, its file may be no larger than a frame of the recorded
// size can be, the size its frame declares is compared with the recorded one before anything is
// decompressed, and the bytes it gives must have the recorded SHA-256. A delta's base is checked
// the same way against the size and hash the delta names.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zstd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <memory>

#include "history/internal.h"
#include "paths/store_dir.h"

namespace history::detail {

namespace {

// The skippable frame in front of a delta: its magic, the length of what follows (40), the base's
// size (8 bytes, little-endian) and its SHA-256 (32 bytes).
constexpr std::uint32_t kDeltaMagic = ZSTD_MAGIC_SKIPPABLE_START + 0x0C;
constexpr std::size_t kDeltaPayload = 8 + 32;
constexpr std::size_t kDeltaHeader = 8 + kDeltaPayload;
// Level 3 is zstd's default: fast enough to run on every save, and deltas are small at any level.
constexpr int kLevel = 3;
// A delta this much smaller than the file is kept without also trying the whole frame.
constexpr std::size_t kClearlySmaller = 8;
// zstd's smallest window, and the largest a decompressor accepts unless told otherwise: a delta
// is made only when its base and the new bytes fit in it.
constexpr int kMinWindowLog = 10;
constexpr int kMaxWindowLog = 27;

struct CCtxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxFree {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

ZSTD_CCtx* compressor() {
    thread_local std::unique_ptr<ZSTD_CCtx, CCtxFree> cctx(ZSTD_createCCtx());
    if (cctx) ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_session_and_parameters);
    return cctx.get();
}

ZSTD_DCtx* decompressor() {
    thread_local std::unique_ptr<ZSTD_DCtx, DCtxFree> dctx(ZSTD_createDCtx());
    if (dctx) ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_and_parameters);
    return dctx.get();
}

void put_le(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

std::uint64_t get_le(std::string_view in, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[static_cast<std::size_t>(i)]);
    return value;
}

std::string hex(std::string_view raw) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string unhex(std::string_view text) {
    std::string out;
    const auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<char>(value(text[i]) * 16 + value(text[i + 1])));
    return out;
}

// A zstd frame of `bytes` (declaring its size), made against `prefix` when one is given; none
// when zstd fails.
std::optional<std::string> compress(std::string_view bytes, std::optional<std::string_view> prefix) {
    ZSTD_CCtx* cctx = compressor();
    if (!cctx) return std::nullopt;
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kLevel);
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 1);
    if (prefix) {
        // The window spans the base and the new bytes, so every match in the base is in reach.
        const std::uint64_t span = std::max<std::uint64_t>(prefix->size() + bytes.size(), 1);
        const int log = std::clamp(static_cast<int>(std::bit_width(span - 1)), kMinWindowLog, kMaxWindowLog);
        ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, log);
        if (ZSTD_isError(ZSTD_CCtx_refPrefix(cctx, prefix->data(), prefix->size()))) return std::nullopt;
    }
    std::string out(ZSTD_compressBound(bytes.size()), '\0');
    const std::size_t n = ZSTD_compress2(cctx, out.data(), out.size(), bytes.data(), bytes.size());
    if (ZSTD_isError(n)) return std::nullopt;
    out.resize(n);
    return out;
}

// Opens an object below the data folder; -1 with errno (ELOOP where a link stands).
int open_object(const paths::Paths& p, const std::string& sha256) {
    return open_below(p.store, Path(object_copy(sha256)));
}

// The number of deltas behind the object `sha256` (0 for a whole frame); none when it is gone,
// does not read, is deeper than kMaxDeltaChain or leads back to `avoid`.
std::optional<int> chain_depth(const paths::Paths& p, std::string sha256, const std::string& avoid) {
    for (int depth = 0; depth <= kMaxDeltaChain; ++depth) {
        if (sha256 == avoid) return std::nullopt;
        const int fd = open_object(p, sha256);
        if (fd < 0) return std::nullopt;
        auto base = object_base(fd);
        ::close(fd);
        if (!base) return std::nullopt;
        if (base->empty()) return depth;
        sha256 = std::move(*base);
    }
    return std::nullopt;
}

// Writes a new object file: a fresh private temporary file in its folder, flushed, then given
// its name unless another writer got there first (same name, same bytes).
std::expected<Stored, std::string> write_object(const Path& folder, const std::string& sha256, std::string_view content,
                                                bool flush) {
    std::string temp = (folder / ".tmp-XXXXXX").native();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(paths::os_error_text(errno));
    int err = 0;
    for (std::string_view rest = content; !rest.empty() && err == 0;) {
        const ssize_t w = ::write(fd, rest.data(), rest.size());
        if (w < 0 && errno != EINTR) err = errno;
        if (w > 0) rest.remove_prefix(static_cast<std::size_t>(w));
    }
    if (err == 0 && ::fchmod(fd, 0600) != 0) err = errno;
    // Unflushed, its write-back still starts now rather than when the kernel gets to it.
    if (err == 0 && (flush ? ::fsync(fd) : ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE)) != 0 && flush) err = errno;
    Stored stored;
    struct stat st{};
    if (err == 0 && ::fstat(fd, &st) == 0) stored.mtime = st.st_mtim;
    if (::close(fd) != 0 && err == 0) err = errno;
    const Path dest = folder / sha256;
    if (err == 0) {
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) {
            stored.created = true;
        } else if (errno == EINVAL || errno == ENOSYS) {
            // A file system without RENAME_NOREPLACE: a hard link never replaces a name either.
            if (::link(temp.c_str(), dest.c_str()) == 0) stored.created = true;
            else if (errno != EEXIST) err = errno;
        } else if (errno != EEXIST) {
            err = errno;
        }
    }
    ::unlink(temp.c_str());
    if (err != 0) return std::unexpected(paths::os_error_text(err));
    stored.disk_bytes = stored.created ? content.size() : 0;
    return stored;
}

}  // namespace

Path objects_dir(const paths::Paths& p) { return history_dir(p) / "objects"; }

std::string object_copy(const std::string& sha256) {
    return "history/objects/" + sha256.substr(0, 2) + "/" + sha256;
}

bool in_object_store(std::string_view copy) { return copy.starts_with("history/"); }

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::optional<std::string> object_base(int fd) {
    char head[kDeltaHeader];
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t n = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < 4) return std::nullopt;
    const std::string_view view(head, got);
    if (get_le(view, 4) == ZSTD_MAGICNUMBER) return std::string();
    if (got < kDeltaHeader || get_le(view, 4) != kDeltaMagic || get_le(view.substr(4), 4) != kDeltaPayload)
        return std::nullopt;
    return hex(view.substr(16, 32));
}

std::expected<Stored, std::string> store_object(const paths::Paths& p, std::string_view bytes, const std::string& sha256,
                                                const std::function<std::optional<Base>()>& base, bool flush) {
    if (!is_sha256_hex(sha256)) return std::unexpected(std::string("not a SHA-256"));
    if (bytes.size() > kMaxObjectBytes) return std::unexpected(std::string("too large to keep"));
    auto history = paths::private_store_folder(p.store, "history");
    if (!history) return std::unexpected(history.error());
    const Path objects = *history / "objects";
    const Path folder = objects / sha256.substr(0, 2);
    for (const Path& dir : {objects, folder})
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(paths::os_error_text(errno));

    // Already kept: touched, so that a sweep running meanwhile sees it in use.
    const Path dest = folder / sha256;
    struct stat st{};
    if (::lstat(dest.c_str(), &st) == 0) {
        if (S_ISREG(st.st_mode) && st.st_size > 0) {
            Stored kept{object_copy(sha256), false, 0, {}};
            if (::utimensat(AT_FDCWD, dest.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) == 0 && ::lstat(dest.c_str(), &st) == 0)
                kept.mtime = st.st_mtim;
            return kept;
        }
        // Not an object (a link, an empty file left by a crash): made again.
        if (::unlink(dest.c_str()) != 0) return std::unexpected(paths::os_error_text(errno));
    }

    std::optional<std::string> content;
    if (auto earlier = base ? base() : std::nullopt;
        earlier && earlier->sha256 != sha256 && is_sha256_hex(earlier->sha256) &&
        earlier->bytes.size() + bytes.size() <= (std::uint64_t{1} << kMaxWindowLog)) {
        // Touched first, like a reused object: a sweep running meanwhile keeps the base.
        (void)::utimensat(AT_FDCWD, (p.store / object_copy(earlier->sha256)).c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
        const auto depth = chain_depth(p, earlier->sha256, sha256);
        if (depth && *depth < kMaxDeltaChain) {
            if (auto delta = compress(bytes, earlier->bytes)) {
                std::string framed;
                put_le(framed, kDeltaMagic, 4);
                put_le(framed, kDeltaPayload, 4);
                put_le(framed, earlier->bytes.size(), 8);
                framed += unhex(earlier->sha256);
                framed += *delta;
                content = std::move(framed);
            }
        }
    }
    if (!content || content->size() * kClearlySmaller > bytes.size()) {
        auto whole = compress(bytes, std::nullopt);
        if (!whole) return std::unexpected(std::string("zstd could not compress the copy"));
        if (!content || whole->size() <= content->size()) content = std::move(whole);
    }
    auto written = write_object(folder, sha256, *content, flush);
    if (!written) return written;
    written->copy = object_copy(sha256);
    return written;
}

namespace {

// Reads the object `sha256` that should hold `size` bytes; `depth` deltas were followed to reach it.
std::expected<std::optional<std::string>, std::string> read_object_at(const paths::Paths& p, const std::string& id,
                                                                      const std::string& path, std::uint64_t size,
                                                                      const std::string& sha256, int depth) {
    const auto refused = [&](const char* what) {
        return std::unexpected(altered(id, "the copy of " + path + " " + what));
    };
    if (!is_sha256_hex(sha256) || depth > kMaxDeltaChain) return refused("is not the bytes recorded");
    if (size > kMaxObjectBytes) return refused("is not the size recorded");
    const int fd = open_object(p, sha256);
    if (fd < 0) {
        if (errno == ELOOP) return refused("is a link");
        return std::optional<std::string>{};  // gone: the change only lost its copy
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return refused("is not a file");
    }
    // No frame of `size` bytes is larger than this: a bigger file is refused without reading it.
    const std::uint64_t most = kDeltaHeader + ZSTD_compressBound(static_cast<std::size_t>(size));
    if (static_cast<std::uint64_t>(st.st_size) > most) {
        ::close(fd);
        return refused("is not the size recorded");
    }
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    const std::size_t got = read_fully(fd, data);
    ::close(fd);
    if (got != data.size() || got < 4) return refused("is not the bytes recorded");

    std::string_view frame = data;
    std::optional<std::string> base;
    if (get_le(frame, 4) == kDeltaMagic) {
        if (frame.size() < kDeltaHeader || get_le(frame.substr(4), 4) != kDeltaPayload) return refused("is not the bytes recorded");
        const std::uint64_t base_size = get_le(frame.substr(8), 8);
        auto earlier = read_object_at(p, id, path, base_size, hex(frame.substr(16, 32)), depth + 1);
        if (!earlier) return std::unexpected(earlier.error());
        if (!*earlier) return std::optional<std::string>{};  // its base is gone, so is the copy
        base = std::move(**earlier);
        frame.remove_prefix(kDeltaHeader);
    }
    // The size the frame declares, before a byte is decompressed: none, or another, is refused.
    const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
    if (declared == ZSTD_CONTENTSIZE_ERROR) return refused("is not the bytes recorded");
    if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared != size) return refused("is not the size recorded");
    const std::size_t framed = ZSTD_findFrameCompressedSize(frame.data(), frame.size());
    if (ZSTD_isError(framed) || framed != frame.size()) return refused("is not the bytes recorded");

    ZSTD_DCtx* dctx = decompressor();
    if (!dctx) return refused("is not the bytes recorded");
    if (base && ZSTD_isError(ZSTD_DCtx_refPrefix(dctx, base->data(), base->size()))) return refused("is not the bytes recorded");
    std::string out(static_cast<std::size_t>(size), '\0');
    const std::size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), frame.data(), frame.size());
    if (ZSTD_isError(n) || n != out.size() || sha256_hex(out) != sha256) return refused("is not the bytes recorded");
    return std::optional<std::string>(std::move(out));
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_object(const paths::Paths& p, const std::string& id,
                                                                   const std::string& path, std::uint64_t size,
                                                                   const std::string& sha256) {
    return read_object_at(p, id, path, size, sha256, 0);
}

}  // namespace history::detail
