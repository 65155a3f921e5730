// One pass over the file system for many locations.
//
// The locations are arranged in a tree of path components. The walk starts at "/" (or the
// working folder for relative locations) and goes down by name, without listing anything,
// until it reaches a location; from there it lists and descends without following links,
// feeding every file to each location it lies under. A location that is reached through a
// symbolic link starts afresh: the outer locations do not see what lies behind the link,
// exactly as separate walks would not.
#include "memory/measure.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "model/model.h"

namespace memory::detail {

std::optional<std::string_view> extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

bool statsig_name(std::string_view name) {
    const std::string text = model::lossy_utf8(name);
    static constexpr std::string_view prefix = "statsig-cache.json.";
    static constexpr std::string_view suffix = ".tmp";
    return text.size() >= prefix.size() && text.starts_with(prefix) && text.ends_with(suffix);
}

namespace {

struct Node {
    std::string name;
    std::vector<std::unique_ptr<Node>> children;
    std::vector<std::size_t> file_sinks;   // start collecting when the walk reaches this location
    std::vector<std::size_t> entry_sinks;  // look only at this location's direct entries

    int index_of(std::string_view child) const {
        for (std::size_t i = 0; i < children.size(); ++i)
            if (children[i]->name == child) return static_cast<int>(i);
        return -1;
    }
    Node& child(std::string_view child_name) {
        if (const int i = index_of(child_name); i >= 0) return *children[static_cast<std::size_t>(i)];
        children.push_back(std::make_unique<Node>());
        children.back()->name = std::string(child_name);
        return *children.back();
    }
    bool empty() const { return children.empty() && file_sinks.empty() && entry_sinks.empty(); }
};

struct Active {
    std::size_t sink;
    bool matched;  // Marker sinks: a component below the location already equals the marker
};

class Walker {
public:
    Walker(const std::vector<Sink>& sinks, std::vector<Tally>& out) : sinks_(sinks), out_(out) {}

    // Takes ownership of `fd`, an open directory that is `node`'s location (node may be null
    // for a plain subfolder). `active` are the sinks collecting files at this point.
    void enter(int fd, const Node* node, std::vector<Active> active) {
        if (node)
            for (const std::size_t s : node->file_sinks) active.push_back({s, false});
        const bool entries = node && !node->entry_sinks.empty();
        if (active.empty() && !entries) {
            // Nothing collects here: go straight to the locations below, by name.
            if (node)
                for (const auto& child : node->children) jump(fd, *child);
            ::close(fd);
            return;
        }
        DIR* dir = ::fdopendir(fd);
        if (!dir) {
            ::close(fd);
            return;
        }
        const int dfd = ::dirfd(dir);
        std::vector<char> handled(node ? node->children.size() : 0, 0);
        while (const dirent* e = ::readdir(dir)) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            const int index = node ? node->index_of(name) : -1;
            const Node* child = index >= 0 ? node->children[static_cast<std::size_t>(index)].get() : nullptr;

            struct stat st;
            bool have_stat = false;
            if (entries && statsig_name(name)) {
                have_stat = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
                const std::uint64_t size = have_stat ? static_cast<std::uint64_t>(st.st_size) : 0;
                for (const std::size_t s : node->entry_sinks) out_[s] += Tally{1, size};
            }
            if (active.empty() && !child) continue;

            unsigned type = e->d_type;
            if (type == DT_UNKNOWN || (type == DT_REG && !have_stat)) {
                if (!have_stat) have_stat = ::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
                if (!have_stat) {
                    if (type == DT_UNKNOWN) continue;  // unreadable entry
                } else {
                    type = IFTODT(st.st_mode);
                }
            }
            if (type == DT_DIR) {
                if (child) handled[static_cast<std::size_t>(index)] = 1;
                const int sub = ::openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0) continue;
                enter(sub, child, descend(active, name));
            } else if (type == DT_REG) {
                const std::uint64_t size = have_stat ? static_cast<std::uint64_t>(st.st_size) : 0;
                count_file(active, name, size);
                if (child) {
                    handled[static_cast<std::size_t>(index)] = 1;
                    count_location_file(*child, size);
                }
            }
            // Links and special files count as nothing; a location that is a link is reached below.
        }
        if (node)
            for (std::size_t i = 0; i < node->children.size(); ++i)
                if (!handled[i]) jump(dfd, *node->children[i]);
        ::closedir(dir);
    }

    // Reaches a location by name from its parent folder, following links as a fresh walk would.
    void jump(int parent_fd, const Node& node) {
        struct stat st;
        if (::fstatat(parent_fd, node.name.c_str(), &st, 0) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            const int fd = ::openat(parent_fd, node.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) enter(fd, &node, {});
        } else if (S_ISREG(st.st_mode)) {
            count_location_file(node, static_cast<std::uint64_t>(st.st_size));
        }
    }

private:
    std::vector<Active> descend(const std::vector<Active>& active, std::string_view name) const {
        std::vector<Active> next = active;
        for (Active& a : next) {
            const Sink& sink = sinks_[a.sink];
            if (sink.filter == Filter::Marker && !a.matched && name == sink.words.front()) a.matched = true;
        }
        return next;
    }

    bool has_extension(const Sink& sink, std::string_view name) const {
        const auto ext = extension(name);
        return ext && std::find(sink.words.begin(), sink.words.end(), *ext) != sink.words.end();
    }

    void count_file(const std::vector<Active>& active, std::string_view name, std::uint64_t size) {
        for (const Active& a : active) {
            const Sink& sink = sinks_[a.sink];
            bool take = false;
            switch (sink.filter) {
                case Filter::All: take = true; break;
                case Filter::Extensions: take = has_extension(sink, name); break;
                case Filter::Marker: take = a.matched || name == sink.words.front(); break;
                case Filter::Statsig: break;
            }
            if (take) out_[a.sink] += Tally{1, size};
        }
    }

    // A location that is itself a regular file: counted whole, or by its own extension.
    void count_location_file(const Node& node, std::uint64_t size) {
        for (const std::size_t s : node.file_sinks) {
            const Sink& sink = sinks_[s];
            if (sink.filter == Filter::All || (sink.filter == Filter::Extensions && has_extension(sink, node.name)))
                out_[s] += Tally{1, size};
        }
    }

    const std::vector<Sink>& sinks_;
    std::vector<Tally>& out_;
};

void add(Node& root, const std::filesystem::path& relative, std::size_t index, Filter filter) {
    Node* node = &root;
    for (const auto& component : relative) {
        if (component.empty()) continue;
        node = &node->child(component.native());
    }
    (filter == Filter::Statsig ? node->entry_sinks : node->file_sinks).push_back(index);
}

}  // namespace

std::vector<Tally> measure(const std::vector<Sink>& sinks) {
    std::vector<Tally> out(sinks.size());
    try {
        Node absolute;
        Node relative;
        for (std::size_t i = 0; i < sinks.size(); ++i) {
            const auto& location = sinks[i].location;
            if (location.empty()) continue;
            if (location.is_absolute())
                add(absolute, location.relative_path(), i, sinks[i].filter);
            else
                add(relative, location, i, sinks[i].filter);
        }
        Walker walker(sinks, out);
        if (!absolute.empty()) {
            const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) walker.enter(fd, &absolute, {});
        }
        if (!relative.empty()) {
            const int fd = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (fd >= 0) walker.enter(fd, &relative, {});
        }
    } catch (...) {
        // Out of memory while building the plan: whatever was counted stands.
    }
    return out;
}

}  // namespace memory::detail
