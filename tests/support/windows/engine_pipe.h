#pragma once
// A named-pipe server that answers like the container engine (Windows tests under Wine): any
// number of connections, one thread each; every request is handed to the test's handler, whose
// reply is written as it is. A reply marked offen stays connected until the client leaves or the
// server ends (a followed log).
#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tlx::testsupport {

class EnginePipe {
 public:
  struct Antwort {
    std::string roh;  // status line, headers and body
    bool offen = false;
  };
  // method, path (with query)
  using Handler = std::function<Antwort(const std::string& method, const std::string& path)>;

  EnginePipe(std::string name, Handler handler) : name_(std::move(name)), handler_(std::move(handler)) {
    naechste_ = instanz();
    ok_ = naechste_ != INVALID_HANDLE_VALUE;
    thread_ = std::thread([this] { annehmen(); });
  }
  ~EnginePipe() {
    ende_ = true;
    // A server waiting for its next client is woken by a client that comes and goes.
    ::CloseHandle(::CreateFileW(wname().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    thread_.join();
    {
      std::lock_guard lk(mu_);
      for (HANDLE h : offen_) ::DisconnectNamedPipe(h);
    }
    for (auto& t : verbindungen_) t.join();
  }
  EnginePipe(const EnginePipe&) = delete;
  EnginePipe& operator=(const EnginePipe&) = delete;

  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }
  // "METHOD path" of every request so far.
  std::vector<std::string> anfragen() const {
    std::lock_guard lk(mu_);
    return anfragen_;
  }
  // Connections that a reply marked offen still holds.
  int offene() const {
    std::lock_guard lk(mu_);
    return static_cast<int>(offen_.size());
  }

 private:
  std::wstring wname() const { return std::wstring(name_.begin(), name_.end()); }

  HANDLE instanz() {
    return ::CreateNamedPipeW(wname().c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                              PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, nullptr);
  }

  void annehmen() {
    while (naechste_ != INVALID_HANDLE_VALUE) {
      HANDLE h = naechste_;
      bool verbunden = ::ConnectNamedPipe(h, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
      if (ende_ || !verbunden) {
        ::CloseHandle(h);
        return;
      }
      naechste_ = instanz();  // before this client is served, so that the next finds one
      verbindungen_.emplace_back([this, h] { dienen(h); });
    }
  }

  void dienen(HANDLE h) {
    std::string req;
    char buf[4096];
    DWORD n = 0;
    while (req.find("\r\n\r\n") == std::string::npos && ::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
      req.append(buf, n);
    }
    auto zeile = req.substr(0, req.find("\r\n"));
    auto leer1 = zeile.find(' '), leer2 = zeile.rfind(' ');
    std::string method = zeile.substr(0, leer1);
    std::string path = leer1 != std::string::npos && leer2 > leer1 ? zeile.substr(leer1 + 1, leer2 - leer1 - 1) : "";
    {
      std::lock_guard lk(mu_);
      anfragen_.push_back(method + " " + path);
    }
    Antwort a = handler_(method, path);
    DWORD w = 0;
    ::WriteFile(h, a.roh.data(), static_cast<DWORD>(a.roh.size()), &w, nullptr);
    if (a.offen) {
      {
        std::lock_guard lk(mu_);
        offen_.push_back(h);
      }
      // Until the client closes its end (or the server ends the connection).
      while (::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      }
      std::lock_guard lk(mu_);
      std::erase(offen_, h);
    } else {
      ::FlushFileBuffers(h);
    }
    ::DisconnectNamedPipe(h);
    ::CloseHandle(h);
  }

  const std::string name_;
  Handler handler_;
  std::atomic<bool> ende_{false};
  HANDLE naechste_ = INVALID_HANDLE_VALUE;  // the accepting thread's, once started
  bool ok_ = false;
  std::thread thread_;
  std::vector<std::thread> verbindungen_;  // only the accepting thread adds, before the join
  mutable std::mutex mu_;
  std::vector<std::string> anfragen_;
  std::vector<HANDLE> offen_;
};

// A reply with a body of known length.
inline std::string engineAntwort(int status, const std::string& body, const char* text = "OK") {
  return "HTTP/1.1 " + std::to_string(status) + " " + text +
         "\r\nContent-Type: application/json\r\nApi-Version: 1.41\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// One frame of the engine's multiplexed log stream (stream 1 stdout, 2 stderr).
inline std::string logRahmen(int stream, const std::string& zeile) {
  std::string r(8, '\0');
  r[0] = static_cast<char>(stream);
  uint32_t n = static_cast<uint32_t>(zeile.size());
  r[4] = static_cast<char>(n >> 24), r[5] = static_cast<char>(n >> 16), r[6] = static_cast<char>(n >> 8),
  r[7] = static_cast<char>(n);
  return r + zeile;
}

}  // namespace tlx::testsupport
