// libcurl is opened on first use instead of at program start. Debian's libcurl
// brings some twenty-five libraries with it (GnuTLS, Kerberos, LDAP, SSH, ...);
// loading and relocating them is most of the start-up time of a run, and a run
// that sends no request (a message, a usage error) should not pay for it.
//
// Each libcurl function that platform/net calls is defined here and forwards to
// the real one. When the library cannot be opened, the functions report a
// failure the callers already handle (a null handle, CURLE_FAILED_INIT).

#define CURL_DISABLE_TYPECHECK  // the variadic functions are defined below
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

constexpr const char* kLibrary = "libcurl.so.4";
constexpr const char* kNotLoaded = "libcurl.so.4 could not be loaded";

void* Library() {
  static void* const handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  return handle;
}

template <class F>
F Resolve(const char* name) {
  void* library = Library();
  return library == nullptr ? nullptr : reinterpret_cast<F>(dlsym(library, name));
}

// Resolves `name` once into a function pointer of the same type as the
// function it stands in for.
#define VELTRA_CURL_FN(name) \
  static const auto real = Resolve<decltype(&::name)>(#name)

using SetoptFn = CURLcode (*)(void*, int, ...);

// A variadic option setter passes on its one argument by the type the option
// number says it has: curl's option numbers encode it.
CURLcode ForwardOption(SetoptFn real, void* handle, int option, va_list args) {
  if (real == nullptr) return CURLE_FAILED_INIT;
  if (option < CURLOPTTYPE_OBJECTPOINT) return real(handle, option, va_arg(args, long));
  if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    return real(handle, option, va_arg(args, curl_off_t));
  }
  return real(handle, option, va_arg(args, void*));
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  VELTRA_CURL_FN(curl_global_init);
  return real == nullptr ? CURLE_FAILED_INIT : real(flags);
}

CURL* curl_easy_init(void) {
  VELTRA_CURL_FN(curl_easy_init);
  return real == nullptr ? nullptr : real();
}

void curl_easy_cleanup(CURL* handle) {
  VELTRA_CURL_FN(curl_easy_cleanup);
  if (real != nullptr) real(handle);
}

void curl_easy_reset(CURL* handle) {
  VELTRA_CURL_FN(curl_easy_reset);
  if (real != nullptr) real(handle);
}

CURLcode curl_easy_perform(CURL* handle) {
  VELTRA_CURL_FN(curl_easy_perform);
  return real == nullptr ? CURLE_FAILED_INIT : real(handle);
}

CURLcode curl_easy_recv(CURL* handle, void* buffer, size_t length, size_t* received) {
  VELTRA_CURL_FN(curl_easy_recv);
  return real == nullptr ? CURLE_FAILED_INIT : real(handle, buffer, length, received);
}

const char* curl_easy_strerror(CURLcode code) {
  VELTRA_CURL_FN(curl_easy_strerror);
  return real == nullptr ? kNotLoaded : real(code);
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  static const auto real = Resolve<SetoptFn>("curl_easy_setopt");
  va_list args;
  va_start(args, option);
  const CURLcode rc = ForwardOption(real, handle, option, args);
  va_end(args);
  return rc;
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  static const auto real = Resolve<CURLcode (*)(CURL*, CURLINFO, ...)>("curl_easy_getinfo");
  if (real == nullptr) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  void* out = va_arg(args, void*);  // every CURLINFO takes a pointer to its result
  va_end(args);
  return real(handle, info, out);
}

CURLSH* curl_share_init(void) {
  VELTRA_CURL_FN(curl_share_init);
  return real == nullptr ? nullptr : real();
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  VELTRA_CURL_FN(curl_share_cleanup);
  return real == nullptr ? CURLSHE_NOT_BUILT_IN : real(share);
}

CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  static const auto real =
      Resolve<CURLSHcode (*)(CURLSH*, CURLSHoption, ...)>("curl_share_setopt");
  if (real == nullptr) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  CURLSHcode rc;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    rc = real(share, option, va_arg(args, int));  // a curl_lock_data value
  } else {
    rc = real(share, option, va_arg(args, void*));
  }
  va_end(args);
  return rc;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  VELTRA_CURL_FN(curl_slist_append);
  return real == nullptr ? nullptr : real(list, text);
}

void curl_slist_free_all(curl_slist* list) {
  VELTRA_CURL_FN(curl_slist_free_all);
  if (real != nullptr) real(list);
}

curl_version_info_data* curl_version_info(CURLversion version) {
  VELTRA_CURL_FN(curl_version_info);
  return real == nullptr ? nullptr : real(version);
}

}  // extern "C"
