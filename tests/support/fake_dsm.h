/*
 * Answers a client's HTTP requests with canned JSON through one handler on a TestServer. A request
 * is split into its path and decoded fields, then goes either to the login path, which hands out a
 * fixed session id, or to the entry path, which demands that id and picks a reply by API and
 * method. Tests steer the replies with switches guarded by a mutex and read back atomic counters
 * of logins, logouts and update starts.
 */
#pragma once
// A small Synology DSM Web API for tests (no NAS runs here): login by POST or by GET, system
// info, utilisation, volumes, disks, update check and start, packages, logout; HTTPS with a
// certificate made by the test. Switches make it fail the ways a real one can.
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "core/strings.h"
#include "support/http_test_server.h"

namespace tlx::testsupport {

class FakeDsm {
 public:
  static constexpr const char* kUser = "admin";
  // The & and the space catch a client that does not encode the password: sent raw, it is cut at
  // the & into passwd=Nas-Secret and a stray field, and the login gets error 400.
  static constexpr const char* kPassword = "Nas-Secret&Pass 1";
  static constexpr const char* kSid = "SIDx9Q7-secret-session";

  struct Switches {
    bool update_available = false;
    bool expired_session = false;    // data requests answer error 119 (session gone)
    // Any value but 200 is sent before login_body or the credentials are looked at. A login by GET
    // is not affected, so a client that falls back to GET can still get in.
    int login_status = 200;          // HTTP status of the POST login
    int login_error = 0;             // error code of a refused login (0: accept)
    std::string login_body{};        // replaces the reply to the POST login
    std::string info_body{};         // replaces the system info reply (malformed, HTML, ...)
    std::chrono::milliseconds info_delay{0};
  };

  explicit FakeDsm(std::unique_ptr<TlsIdentity> tls = std::make_unique<TlsIdentity>()) : server_(std::move(tls)) {
    server_.on_any([this](const Received& r) { return answer(r); });
  }

  // Replaces the whole set: a switch not named in s goes back to its default. A request that has
  // already taken its copy in answer() finishes with the old values.
  void set(Switches s) {
    std::lock_guard lk(mu_);
    sw_ = std::move(s);
  }
  int port() const { return server_.port(); }
  // Another certificate at the same address from the next connection on.
  void present(std::unique_ptr<TlsIdentity> tls) { server_.present(std::move(tls)); }
  const TestServer& server() const { return server_; }
  int logins() const { return logins_; }
  int logouts() const { return logouts_; }
  int update_starts() const { return starts_; }

  // Form or query fields, decoded.
  static std::map<std::string, std::string> fields(std::string_view text) {
    std::map<std::string, std::string> out;
    // Splitting comes before decoding, so an encoded & stays inside its value:
    // passwd=Nas-Secret%26Pass+1 gives the one field "Nas-Secret&Pass 1". Of a repeated name the
    // last value wins.
    for (const auto& pair : core::split(text, "&")) {
      auto eq = pair.find('=');
      out[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
    }
    return out;
  }

 private:
  static std::string decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  }

  static Reply json(std::string body) { return Reply{200, {{"Content-Type", "application/json"}}, std::move(body)}; }

  Reply answer(const Received& r) {
    Switches sw;
    {
      // One copy serves the whole request, so a set() from the test cannot change the switches
      // between two checks below.
      std::lock_guard lk(mu_);
      sw = sw_;
    }
    auto q = r.target.find('?');
    const std::string path = r.target.substr(0, q);
    auto f = fields(q == std::string::npos ? "" : r.target.substr(q + 1));
    if (path == "/webapi/auth.cgi") {
      if (f["method"] == "logout") {
        ++logouts_;
        return json(R"({"success":true})");
      }
      if (r.method == "POST") {
        if (sw.login_status != 200) return Reply{sw.login_status, {}, "<html>no</html>"};
        if (!sw.login_body.empty()) return json(sw.login_body);
        // From here on a POST is judged by its body alone, while a GET keeps the fields of its
        // query.
        f = fields(r.body);
      }
      if (f["api"] != "SYNO.API.Auth" || f["method"] != "login" || f["format"] != "sid" || f["session"].empty())
        return json(R"({"success":false,"error":{"code":101}})");
      // Refuses even the right credentials, by POST and by GET: 403 here gives
      // {"success":false,"error":{"code":403}}, and logins_ stays as it was.
      if (sw.login_error != 0) return json(R"({"success":false,"error":{"code":)" + std::to_string(sw.login_error) + "}}");
      if (f["account"] != kUser || f["passwd"] != kPassword) return json(R"({"success":false,"error":{"code":400}})");
      ++logins_;
      return json(std::string(R"({"success":true,"data":{"sid":")") + kSid + R"("}})");
    }
    if (path != "/webapi/entry.cgi") return Reply{404, {}, "not found"};
    // An expired session gets the same answer as a wrong id, and gets it before the dispatch, so a
    // refused update start does not raise starts_.
    if (f["_sid"] != kSid || sw.expired_session) return json(R"({"success":false,"error":{"code":119}})");
    const std::string api = f["api"] + "/" + f["method"];
    if (api == "SYNO.Core.System/info") {
      Reply rep = sw.info_body.empty()
                      ? json(R"({"success":true,"data":{"cpu":{"cpu_clock_speed":2200,"cpu_family":"Ryzen","cpu_load":12},)"
                             R"("memory":{"memory_size":4096},"sys_temp":41,"sys_tempc":0,"version":"DSM 7.2.1-69057",)"
                             R"("up_time":"12:34:56"}})")
                      : json(sw.info_body);
      rep.delay = sw.info_delay;
      return rep;
    }
    if (api == "SYNO.Core.System.Utilization/get")
      return json(R"({"success":true,"data":{"cpu":{"user_load":7,"system_load":3,"other_load":1},)"
                  R"("memory":{"real_usage":55.5},"network":[{"device":"total","rx":100,"tx":200},)"
                  R"({"device":"eth0/1","rx":10,"tx":20},{"device":"","rx":1,"tx":1}]}})");
    // The replies are uneven on purpose of parsing: the first volume has its total as the string
    // "1000" but its use as the number 250 (25 %), the second has no display_name, a slash in its
    // id and a total of 0.
    if (api == "SYNO.Core.Storage.Volume/list")
      return json(R"({"success":true,"data":{"volumes":[{"id":"volume_1","display_name":"Volume 1","status":"normal",)"
                  R"("size_total_byte":"1000","size_used_byte":250},{"id":"volume/2","status":"degraded",)"
                  R"("size_total_byte":0,"size_used_byte":0}]}})");
    if (api == "SYNO.Core.Storage.Disk/list")
      return json(R"({"success":true,"data":{"disks":[{"id":"sata1","name":"Drive 1","status":"normal","temp":35,)"
                  R"("bad_sector_num":0},{"id":"sata2","name":"Drive 2","status":"warning","temp":44,"bad_sector_num":3}]}})");
    if (api == "SYNO.Core.SynoUpdate/check")
      return json(sw.update_available ? R"({"success":true,"data":{"update":{"available":true,"version":"DSM 7.2.2-72806"}}})"
                                      : R"({"success":true,"data":{"update":{"available":false,"version":""}}})");
    if (api == "SYNO.Core.SynoUpdate/start") {
      ++starts_;
      return json(R"({"success":true})");
    }
    if (api == "SYNO.Package.Manager/list")
      return json(R"({"success":true,"data":{"packages":[{"id":"HyperBackup","name":"Hyper Backup","version":"4.1.0",)"
                  R"("status":"running"},{"id":"Docker","name":"Container Manager","version":"20.10",)"
                  R"("status":"Update available"}],"total":2}})");
    return json(R"({"success":false,"error":{"code":102}})");
  }

  TestServer server_;
  std::mutex mu_;
  Switches sw_;
  std::atomic<int> logins_{0}, logouts_{0}, starts_{0};
};

}  // namespace tlx::testsupport
