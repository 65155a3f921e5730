// libcurl, opened when the first web server is checked. The program is linked without it: with the
// TLS, LDAP, Kerberos and SSH libraries it brings, it would be loaded and relocated by every command
// at a cost of about 12 ms, when only the server check uses it.
#include "dynload/dynload.h"
#include "probe/internal.h"

// Every libcurl function the web transports call. A missing one fails the link with "undefined
// reference", so the list cannot fall behind the code.
#define CORVANE_CURL_FUNCTIONS(X, tag)                                                                         \
    X(tag, curl_easy_cleanup) X(tag, curl_easy_getinfo) X(tag, curl_easy_init) X(tag, curl_easy_setopt)        \
    X(tag, curl_easy_strerror) X(tag, curl_free) X(tag, curl_global_init) X(tag, curl_multi_add_handle)        \
    X(tag, curl_multi_cleanup) X(tag, curl_multi_info_read) X(tag, curl_multi_init) X(tag, curl_multi_perform) \
    X(tag, curl_multi_poll) X(tag, curl_multi_remove_handle) X(tag, curl_slist_append)                         \
    X(tag, curl_slist_free_all) X(tag, curl_url) X(tag, curl_url_cleanup) X(tag, curl_url_get)                 \
    X(tag, curl_url_set)

CORVANE_DYNLOAD_DEFINE(curl, CORVANE_CURL_FUNCTIONS)

namespace probe {

std::expected<void, std::string> load_web_library() {
    static const dynload::Slot slots[] = CORVANE_DYNLOAD_SLOTS(curl, CORVANE_CURL_FUNCTIONS);
    // Opened once, by whichever thread asks first.
    static const auto loaded = dynload::open_library(
        "libcurl.so.4", false, slots, "Checking a web server needs libcurl (libcurl.so.4): ", "libcurl lacks ");
    return loaded;
}

}  // namespace probe
