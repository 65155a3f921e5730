// libcurl, opened when the first web server is checked. The program is linked without it: with the
// TLS, LDAP, Kerberos and SSH libraries it brings, it would be loaded and relocated by every command
// at a cost of about 12 ms, when only the server check uses it.
#include "dynload/dynload.h"
#include "probe/internal.h"

// Every libcurl function the web transports call. A missing one fails the link with "undefined
// reference", so the list cannot fall behind the code.
#define CORVANE_CURL_FUNCTIONS(X)                                                                     \
    X(curl_easy_cleanup) X(curl_easy_getinfo) X(curl_easy_init) X(curl_easy_setopt) X(curl_easy_strerror) \
    X(curl_free) X(curl_global_init) X(curl_multi_add_handle) X(curl_multi_cleanup) X(curl_multi_info_read) \
    X(curl_multi_init) X(curl_multi_perform) X(curl_multi_poll) X(curl_multi_remove_handle)              \
    X(curl_slist_append) X(curl_slist_free_all) X(curl_url) X(curl_url_cleanup) X(curl_url_get) X(curl_url_set)

extern "C" {
#define CORVANE_CURL_POINTER(name) CORVANE_DYNLOAD_POINTER(curl, name)
CORVANE_CURL_FUNCTIONS(CORVANE_CURL_POINTER)
#undef CORVANE_CURL_POINTER
}

#define CORVANE_CURL_ENTRY(name) CORVANE_DYNLOAD_ENTRY(curl, name)
CORVANE_CURL_FUNCTIONS(CORVANE_CURL_ENTRY)
#undef CORVANE_CURL_ENTRY

namespace probe {

std::expected<void, std::string> load_web_library() {
#define CORVANE_CURL_SLOT(name) CORVANE_DYNLOAD_SLOT(curl, name)
    static const dynload::Slot slots[] = {CORVANE_CURL_FUNCTIONS(CORVANE_CURL_SLOT)};
#undef CORVANE_CURL_SLOT
    // Opened once, by whichever thread asks first.
    static const auto loaded = dynload::open_library(
        "libcurl.so.4", false, slots, "Checking a web server needs libcurl (libcurl.so.4): ", "libcurl lacks ");
    return loaded;
}

}  // namespace probe
