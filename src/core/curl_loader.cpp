// libcurl is opened on the first HTTP request, not at start: an idle agent then carries
// neither it nor the two dozen libraries it pulls in (a second TLS stack, Kerberos, LDAP,
// SSH, ...), which were most of its mapped memory. These definitions stand in for libcurl's
// own; each forwards to the real function, or fails as libcurl would without a handle.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>

#include "core/shared_library.h"

namespace {

struct Api {
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  decltype(&::curl_easy_setopt) easy_setopt = nullptr;
  decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&::curl_easy_reset) easy_reset = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&::curl_easy_strerror) easy_strerror = nullptr;
  decltype(&::curl_multi_init) multi_init = nullptr;
  decltype(&::curl_multi_add_handle) multi_add_handle = nullptr;
  decltype(&::curl_multi_remove_handle) multi_remove_handle = nullptr;
  decltype(&::curl_multi_perform) multi_perform = nullptr;
  decltype(&::curl_multi_poll) multi_poll = nullptr;
  decltype(&::curl_multi_wakeup) multi_wakeup = nullptr;
  decltype(&::curl_multi_info_read) multi_info_read = nullptr;
  decltype(&::curl_multi_cleanup) multi_cleanup = nullptr;
  decltype(&::curl_multi_strerror) multi_strerror = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_free) free = nullptr;
};

const Api& api() {
  static const Api a = [] {
    Api r;
#define TLX_CURL(f) tlx::core::symbol(r.f, "curl_" #f)
    (void)tlx::core::open_library(
        "libcurl.so.4",
        {TLX_CURL(global_init), TLX_CURL(easy_init), TLX_CURL(easy_setopt), TLX_CURL(easy_getinfo),
         TLX_CURL(easy_reset), TLX_CURL(easy_cleanup), TLX_CURL(easy_strerror), TLX_CURL(multi_init),
         TLX_CURL(multi_add_handle), TLX_CURL(multi_remove_handle), TLX_CURL(multi_perform), TLX_CURL(multi_poll),
         TLX_CURL(multi_wakeup), TLX_CURL(multi_info_read), TLX_CURL(multi_cleanup), TLX_CURL(multi_strerror),
         TLX_CURL(slist_append), TLX_CURL(slist_free_all), TLX_CURL(url), TLX_CURL(url_set), TLX_CURL(url_get),
         TLX_CURL(url_cleanup), TLX_CURL(free)});
#undef TLX_CURL
    return r;
  }();
  return a;
}

constexpr const char* kMissing = "libcurl.so.4 could not be loaded";

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  auto f = api().global_init;
  return f ? f(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  auto f = api().easy_init;
  return f ? f() : nullptr;
}

// curl's own signatures put an enum before "...": clang warns, but both enums are int-sized and
// are not promoted, so va_start is well defined here.
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

// The option's number says the type of its one argument.
CURLcode curl_easy_setopt(CURL* h, CURLoption opt, ...) {
  auto f = api().easy_setopt;
  if (f == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, opt);
  CURLcode rc;
  if (opt < CURLOPTTYPE_OBJECTPOINT) {
    rc = f(h, opt, va_arg(ap, long));
  } else if (opt < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = f(h, opt, va_arg(ap, void*));
  } else if (opt < CURLOPTTYPE_OFF_T) {
    rc = f(h, opt, va_arg(ap, void (*)()));
  } else if (opt < CURLOPTTYPE_BLOB) {
    rc = f(h, opt, va_arg(ap, curl_off_t));
  } else {
    rc = f(h, opt, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  auto f = api().easy_getinfo;
  if (f == nullptr) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = f(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

void curl_easy_reset(CURL* h) {
  if (auto f = api().easy_reset) f(h);
}

void curl_easy_cleanup(CURL* h) {
  if (auto f = api().easy_cleanup) f(h);
}

const char* curl_easy_strerror(CURLcode code) {
  auto f = api().easy_strerror;
  return f ? f(code) : kMissing;
}

CURLM* curl_multi_init() {
  auto f = api().multi_init;
  return f ? f() : nullptr;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  auto f = api().multi_add_handle;
  return f ? f(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  auto f = api().multi_remove_handle;
  return f ? f(m, h) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  auto f = api().multi_perform;
  return f ? f(m, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra[], unsigned int n, int timeout_ms, int* numfds) {
  auto f = api().multi_poll;
  return f ? f(m, extra, n, timeout_ms, numfds) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* m) {
  auto f = api().multi_wakeup;
  return f ? f(m) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  auto f = api().multi_info_read;
  return f ? f(m, left) : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* m) {
  auto f = api().multi_cleanup;
  return f ? f(m) : CURLM_BAD_HANDLE;
}

const char* curl_multi_strerror(CURLMcode code) {
  auto f = api().multi_strerror;
  return f ? f(code) : kMissing;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  auto f = api().slist_append;
  return f ? f(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (auto f = api().slist_free_all) f(list);
}

CURLU* curl_url() {
  auto f = api().url;
  return f ? f() : nullptr;
}

CURLUcode curl_url_set(CURLU* u, CURLUPart part, const char* content, unsigned int flags) {
  auto f = api().url_set;
  return f ? f(u, part, content, flags) : CURLUE_BAD_HANDLE;
}

CURLUcode curl_url_get(CURLU* u, CURLUPart part, char** out, unsigned int flags) {
  auto f = api().url_get;
  return f ? f(u, part, out, flags) : CURLUE_BAD_HANDLE;
}

void curl_url_cleanup(CURLU* u) {
  if (auto f = api().url_cleanup) f(u);
}

void curl_free(void* p) {
  if (auto f = api().free) f(p);
}

}  // extern "C"
