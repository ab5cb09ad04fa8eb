// The container engine on Windows: Docker's named pipe, overlapped I/O whose every wait also
// watches the context, and the engine's HTTP/1.1 spoken over it.
#include <windows.h>

#include <charconv>
#include <limits>

#include "core/strings.h"
#include "core/windows/win32.h"
#include "platform/engine_endpoint.h"

namespace tlx::platform {

namespace {

using core::win32::Handle;
using core::win32::widen;
using core::win32::win_error;

constexpr std::string_view kPipePraefix = "\\\\.\\pipe\\";
constexpr DWORD kBeschaeftigtTakt = 250;  // ms per WaitNamedPipeW: the context is looked at in between
constexpr size_t kMaxKopf = 64 << 10;
constexpr size_t kLeseBlock = 64 << 10;

// Only a pipe: a path from the configuration must not make us write an HTTP request into a file
// or a device (\\.\pipe\..\C:\x leaves the pipe namespace once Windows folds the dots).
std::optional<core::Error> kein_pipe_name(const std::string& path) {
  std::string_view name(path);
  bool praefix = name.size() > kPipePraefix.size() &&
                 core::to_lower(name.substr(0, kPipePraefix.size())) == kPipePraefix;
  bool ok = praefix;
  if (ok) {
    std::string_view rest = name.substr(kPipePraefix.size());
    ok = rest.find('/') == std::string_view::npos && rest.find('\0') == std::string_view::npos;
    for (const auto& teil : core::split(rest, "\\")) ok = ok && !teil.empty() && teil != "." && teil != "..";
  }
  if (ok) return std::nullopt;
  return core::Error("open " + path + ": not a named pipe (\\\\.\\pipe\\<name>)", core::ErrorKind::not_found);
}

class PipeVerbindung : public EngineVerbindung {
 public:
  PipeVerbindung(Handle pipe, Handle io, Handle abbruch)
      : pipe_(std::move(pipe)), io_(std::move(io)), abbruch_(std::move(abbruch)) {}

  core::Status Schreiben(const core::Context& ctx, std::string_view daten) override {
    while (!daten.empty()) {
      DWORD stueck = static_cast<DWORD>(std::min<size_t>(daten.size(), 1 << 20));
      auto n = io(ctx, "write", [&](OVERLAPPED* ov) { return ::WriteFile(pipe_.get(), daten.data(), stueck, nullptr, ov); });
      if (!n) return core::fail(n.error());
      daten.remove_prefix(*n);
    }
    return {};
  }

  core::Result<std::string> Lesen(const core::Context& ctx, size_t max) override {
    std::string buf(std::min<size_t>(max, kLeseBlock), '\0');
    auto n = io(ctx, "read", [&](OVERLAPPED* ov) {
      return ::ReadFile(pipe_.get(), buf.data(), static_cast<DWORD>(buf.size()), nullptr, ov);
    });
    if (!n) {
      // The engine closed or disconnected its end: the end of the stream, as on a socket.
      if (const auto* code = core::as<WinCode>(n.error());
          code && (code->code == ERROR_BROKEN_PIPE || code->code == ERROR_PIPE_NOT_CONNECTED)) {
        return std::string();
      }
      return core::fail(n.error());
    }
    buf.resize(*n);
    return buf;
  }

 private:
  struct WinCode : core::ErrorDetail {
    DWORD code = 0;
  };

  core::Error io_fehler(const char* was, DWORD code) {
    core::Error e = win_error(was, code);
    WinCode d;
    d.code = code;
    return core::Error::with_detail(e.text(), d, e.own_kind());
  }

  // Starts one overlapped operation and waits for it or for the context; a cancelled operation
  // is waited for too, because the kernel writes into our buffer until it has ended.
  template <class Start>
  core::Result<DWORD> io(const core::Context& ctx, const char* was, Start&& start) {
    if (ctx.done()) return core::fail(core::wrap(*ctx.err(), was));
    ::ResetEvent(abbruch_.get());
    HANDLE abbruch = abbruch_.get();
    auto reg = ctx.on_cancel([abbruch] { ::SetEvent(abbruch); });
    OVERLAPPED ov{};
    ov.hEvent = io_.get();
    ::ResetEvent(io_.get());
    if (!start(&ov)) {
      DWORD code = ::GetLastError();
      if (code != ERROR_IO_PENDING) return core::fail(io_fehler(was, code));
      HANDLE warte[2] = {io_.get(), abbruch};
      DWORD w = ::WaitForMultipleObjects(2, warte, FALSE, INFINITE);
      if (w != WAIT_OBJECT_0) ::CancelIoEx(pipe_.get(), &ov);
    }
    DWORD n = 0;
    if (!::GetOverlappedResult(pipe_.get(), &ov, &n, TRUE)) {
      DWORD code = ::GetLastError();
      if (code == ERROR_OPERATION_ABORTED && ctx.done()) return core::fail(core::wrap(*ctx.err(), was));
      if (code != ERROR_MORE_DATA) return core::fail(io_fehler(was, code));
    }
    return n;
  }

  Handle pipe_, io_, abbruch_;
};

// ---- HTTP/1.1 on the connection ----

struct Leser {
  const core::Context& ctx;
  EngineVerbindung& v;
  std::string puffer;
  bool ende = false;

  // More bytes into puffer; false at the end of the stream.
  core::Result<bool> nachladen() {
    if (ende) return false;
    auto teil = v.Lesen(ctx, kLeseBlock);
    if (!teil) return core::fail(teil.error());
    if (teil->empty()) ende = true;
    puffer += *teil;
    return !teil->empty();
  }

  // A line up to CRLF (without it); limit bounds what a peer can make us hold.
  core::Result<std::string> zeile(size_t limit) {
    for (;;) {
      if (auto pos = puffer.find("\r\n"); pos != std::string::npos) {
        std::string z = puffer.substr(0, pos);
        puffer.erase(0, pos + 2);
        return z;
      }
      if (puffer.size() > limit) return core::fail("engine reply: line longer than " + std::to_string(limit) + " bytes");
      auto mehr = nachladen();
      if (!mehr) return core::fail(mehr.error());
      if (!*mehr) return core::fail("engine reply: connection closed in the header");
    }
  }
};

std::optional<uint64_t> zahl(std::string_view text, int basis) {
  text = core::trim(text);
  uint64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n, basis);
  if (ec != std::errc() || p == text.data()) return std::nullopt;
  // A chunk size may carry extensions after ';'.
  if (p != text.data() + text.size() && !(basis == 16 && *p == ';')) return std::nullopt;
  return n;
}

core::Result<std::string> anfrage_pfad(const std::string& url) {
  std::string pfad = url;
  if (auto pos = url.find("://"); pos != std::string::npos) {
    auto schraeg = url.find('/', pos + 3);
    pfad = schraeg == std::string::npos ? "/" : url.substr(schraeg);
  }
  if (pfad.empty() || pfad[0] != '/') return core::fail("engine request: not a path: " + url);
  return pfad;
}

bool zeilenfrei(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

// The request line and headers; a line break or blank in them would let the caller's text
// smuggle a request of its own.
core::Result<std::string> anfrage_kopf(const core::HttpRequest& req) {
  auto pfad = anfrage_pfad(req.url);
  if (!pfad) return core::fail(pfad.error());
  bool sauber = !req.method.empty() && zeilenfrei(req.method) && zeilenfrei(*pfad) &&
                req.method.find(' ') == std::string::npos && pfad->find(' ') == std::string::npos;
  // The host is never resolved; the engine wants one all the same.
  std::string kopf = req.method + " " + *pfad + " HTTP/1.1\r\nHost: docker\r\n";
  for (const auto& [k, w] : req.headers) {
    sauber = sauber && zeilenfrei(k) && zeilenfrei(w) && k.find(':') == std::string::npos;
    kopf += k + ": " + w + "\r\n";
  }
  if (!sauber) return core::fail("engine request: line break or blank in the request line or a header");
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    kopf += "Content-Length: " + std::to_string(req.body.size()) + "\r\n";
  }
  // One exchange per connection: the end of the reply is never in doubt.
  return kopf + "Connection: close\r\n\r\n";
}

}  // namespace

std::vector<std::string> EngineEndpoints() { return {"\\\\.\\pipe\\docker_engine"}; }

std::optional<core::Error> PruefeEngineEndpoint(const std::string& path) {
  // Whether the pipe is served is learnt from the first request.
  return kein_pipe_name(path);
}

core::Result<std::unique_ptr<EngineVerbindung>> EngineVerbinden(const core::Context& ctx, const std::string& path) {
  if (auto err = kein_pipe_name(path)) return core::fail(*err);
  const std::wstring name = widen(path);
  for (;;) {
    if (ctx.done()) return core::fail(core::wrap(*ctx.err(), "open " + path));
    // Identification only: a foreign server behind the name must not act as the service's account.
    Handle pipe(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe.valid()) {
      if (::GetFileType(pipe.get()) != FILE_TYPE_PIPE) {
        return core::fail(core::Error("open " + path + ": not a named pipe", core::ErrorKind::not_found));
      }
      Handle io(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      Handle abbruch(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!io.valid() || !abbruch.valid()) return core::fail(win_error("CreateEvent", ::GetLastError()));
      return std::make_unique<PipeVerbindung>(std::move(pipe), std::move(io), std::move(abbruch));
    }
    DWORD code = ::GetLastError();
    if (code != ERROR_PIPE_BUSY) return core::fail(win_error("open " + path, code));
    // Every instance is taken: wait for one in short steps, so that the context is heard.
    if (!::WaitNamedPipeW(name.c_str(), kBeschaeftigtTakt)) {
      DWORD w = ::GetLastError();
      if (w != ERROR_SEM_TIMEOUT && w != ERROR_TIMEOUT && w != ERROR_PIPE_BUSY) {
        // Gone meanwhile: the next CreateFileW says so in its own words.
        if (!ctx.wait_for(std::chrono::milliseconds(kBeschaeftigtTakt))) continue;
      }
    }
  }
}

core::Result<core::HttpResponse> EngineAnfrage(const core::Context& ctx, const std::string& path,
                                               const core::HttpRequest& req,
                                               const std::function<bool(long, std::string_view)>& on_body) {
  // A request that cannot be sent is refused before a pipe instance is taken.
  if (auto kopf = anfrage_kopf(req); !kopf) return core::fail(core::wrap(kopf.error(), req.method + " " + req.url));
  auto v = EngineVerbinden(ctx, path);
  if (!v) return core::fail(core::wrap(v.error(), req.method + " " + req.url));
  return EngineAnfrage(ctx, **v, req, on_body);
}

core::Result<core::HttpResponse> EngineAnfrage(const core::Context& ctx, EngineVerbindung& verbindung,
                                               const core::HttpRequest& req,
                                               const std::function<bool(long, std::string_view)>& on_body) {
  const std::string was = req.method + " " + req.url;
  auto fehler = [&](const core::Error& e) { return core::fail(core::wrap(e, was)); };
  auto kopf = anfrage_kopf(req);
  if (!kopf) return fehler(kopf.error());
  if (auto st = verbindung.Schreiben(ctx, *kopf + req.body); !st) return fehler(st.error());

  Leser l{ctx, verbindung, {}, false};
  core::HttpResponse resp;
  resp.url = req.url;
  for (;;) {
    auto status = l.zeile(kMaxKopf);
    if (!status) return fehler(status.error());
    // "HTTP/1.1 200 OK"
    auto teile = core::split(*status, " ");
    auto code = teile.size() >= 2 && teile[0].starts_with("HTTP/1.") ? zahl(teile[1], 10) : std::nullopt;
    if (!code || *code < 100 || *code > 999) return fehler(core::Error("engine reply: bad status line: " + *status));
    resp.status = static_cast<long>(*code);
    resp.headers.clear();
    size_t kopf_bytes = 0;
    for (;;) {
      auto z = l.zeile(kMaxKopf);
      if (!z) return fehler(z.error());
      if (z->empty()) break;
      kopf_bytes += z->size();
      if (kopf_bytes > kMaxKopf) return fehler(core::Error("engine reply: header larger than 64 KiB"));
      auto doppel = z->find(':');
      if (doppel == std::string::npos) return fehler(core::Error("engine reply: bad header line"));
      resp.headers.emplace_back(z->substr(0, doppel), std::string(core::trim(std::string_view(*z).substr(doppel + 1))));
    }
    // An interim reply (100 Continue) is followed by the real one.
    if (resp.status >= 200 || resp.status == 101) break;
  }

  const bool ohne_body = req.method == "HEAD" || resp.status == 204 || resp.status == 304 || resp.status < 200;
  if (ohne_body) return resp;
  auto abgeben = [&](std::string_view s) { return s.empty() || on_body(resp.status, s); };

  auto te = resp.header("Transfer-Encoding");
  if (te && core::to_lower(core::trim(*te)) == "chunked") {
    for (;;) {
      auto z = l.zeile(1024);
      if (!z) return fehler(z.error());
      auto groesse = zahl(*z, 16);
      if (!groesse) return fehler(core::Error("engine reply: bad chunk size: " + *z));
      if (*groesse == 0) return resp;  // trailers are of no interest
      uint64_t rest = *groesse;
      while (rest > 0) {
        if (l.puffer.empty()) {
          auto mehr = l.nachladen();
          if (!mehr) return fehler(mehr.error());
          if (!*mehr) return fehler(core::Error("engine reply: connection closed in a chunk"));
        }
        size_t n = static_cast<size_t>(std::min<uint64_t>(rest, l.puffer.size()));
        if (!abgeben(std::string_view(l.puffer).substr(0, n))) return resp;
        l.puffer.erase(0, n);
        rest -= n;
      }
      auto ende = l.zeile(2);
      if (!ende) return fehler(ende.error());
      if (!ende->empty()) return fehler(core::Error("engine reply: chunk without its line end"));
    }
  }

  std::optional<uint64_t> laenge;
  if (auto cl = resp.header("Content-Length")) {
    laenge = zahl(*cl, 10);
    if (!laenge) return fehler(core::Error("engine reply: bad Content-Length: " + *cl));
  }
  uint64_t rest = laenge.value_or(std::numeric_limits<uint64_t>::max());
  for (;;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(rest, l.puffer.size()));
    if (!abgeben(std::string_view(l.puffer).substr(0, n))) return resp;
    l.puffer.clear();
    rest -= n;
    if (rest == 0) return resp;
    auto mehr = l.nachladen();
    if (!mehr) return fehler(mehr.error());
    if (!*mehr) {
      if (laenge) return fehler(core::Error("engine reply: connection closed before the end of the body"));
      return resp;  // without a length the end of the stream ends the body
    }
  }
}

}  // namespace tlx::platform
