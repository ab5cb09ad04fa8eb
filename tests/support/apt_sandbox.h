#pragma once
// The real apt-get and dpkg for tests, against a package repository on disk and an installation
// root under one temporary directory. Every apt-get started with APT_CONFIG=config() reads only
// this sandbox's sources, lists, cache and dpkg database and unpacks below root(): the machine's
// own package set is never read or changed. Packages are throwaway ones made here.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/file.h"
#include "support/package_sandbox.h"

namespace tlx::testsupport {

class AptSandbox : public PackageSandboxDir {
 public:
  struct Paket {
    Paket(std::string n, std::string v, int exit = 0, std::string dep = {}, std::string post = {})
        : name(std::move(n)), version(std::move(v)), postinstExit(exit), depends(std::move(dep)), postinst(std::move(post)) {}
    std::string name;
    std::string version;
    int postinstExit = 0;  // not 0: the maintainer script fails with this code
    std::string depends{};   // the control file's Depends, when not empty
    std::string postinst{};  // a maintainer script of its own (body after #!/bin/sh), when not empty
  };

  AptSandbox() : PackageSandboxDir("apt") {
    for (const char* d : {"repo", "build", "root/var/lib/dpkg/updates", "root/var/lib/dpkg/info", "state/lists/partial",
                          "cache/archives/partial", "etc/apt.conf.d", "etc/sources.list.d", "etc/preferences.d", "log"}) {
      std::filesystem::create_directories(dir_ / d);
    }
    auto d = dir_.string();
    (void)core::write_file(d + "/root/var/lib/dpkg/status", "", 0644);
    (void)core::write_file(d + "/repo/Packages", "", 0644);
    (void)core::write_file(d + "/etc/sources.list", "deb [trusted=yes] file:" + d + "/repo ./\n", 0644);
    // Read before the machine's apt.conf.d, which it replaces; dpkg unpacks below root and runs
    // maintainer scripts without a chroot (root holds no shell), with DPKG_ROOT set.
    (void)core::write_file(config(),
                           "Dir::Etc::main \"/dev/null\";\n"
                           "Dir::Etc::parts \"" + d + "/etc/apt.conf.d\";\n"
                           "Dir::Etc::sourcelist \"" + d + "/etc/sources.list\";\n"
                           "Dir::Etc::sourceparts \"" + d + "/etc/sources.list.d\";\n"
                           "Dir::Etc::preferences \"" + d + "/etc/preferences\";\n"
                           "Dir::Etc::preferencesparts \"" + d + "/etc/preferences.d\";\n"
                           "Dir::State \"" + d + "/state\";\n"
                           "Dir::State::status \"" + d + "/root/var/lib/dpkg/status\";\n"
                           "Dir::Cache \"" + d + "/cache\";\n"
                           "Dir::Log \"" + d + "/log\";\n"
                           "APT::Sandbox::User \"root\";\n"
                           "DPkg::Options { \"--root=" + d + "/root\"; \"--force-script-chrootless\"; "
                           "\"--force-bad-path\"; \"--log=" + d + "/log/dpkg.log\"; };\n",
                           0644);
  }
  // Empty when apt-get and the tools that make a repository are there; otherwise why not.
  static std::string Missing() {
    return missing_tool({"apt-get", "apt-config", "dpkg-deb", "dpkg-scanpackages", "dpkg-query"},
                        "scripts/install-deps.sh installs dpkg-dev and apt");
  }

  std::string config() const { return (dir_ / "apt.conf").string(); }
  std::string root() const { return (dir_ / "root").string(); }

  // Builds the package into the repository and indexes it again; an error text or empty.
  std::string add(const Paket& p) {
    auto b = dir_ / "build" / (p.name + "-" + p.version);
    std::filesystem::create_directories(b / "DEBIAN");
    std::filesystem::create_directories(b / "opt/tlx-test");
    (void)core::write_file((b / "DEBIAN/control").string(),
                           "Package: " + p.name + "\nVersion: " + p.version +
                               "\nArchitecture: all\nMaintainer: Test <test@example.invalid>\n" +
                               (p.depends.empty() ? std::string() : "Depends: " + p.depends + "\n") +
                               "Description: throwaway package of a test\n",
                           0644);
    (void)core::write_file((b / "opt/tlx-test" / (p.name + ".version")).string(), p.version + "\n", 0644);
    if (!p.postinst.empty()) {
      (void)core::write_file((b / "DEBIAN/postinst").string(), "#!/bin/sh\n" + p.postinst + "\n", 0755);
    } else if (p.postinstExit != 0) {
      (void)core::write_file((b / "DEBIAN/postinst").string(),
                             "#!/bin/sh\necho \"postinst of " + p.name + " fails\" >&2\nexit " +
                                 std::to_string(p.postinstExit) + "\n",
                             0755);
    }
    if (auto e = run({"dpkg-deb", "--root-owner-group", "--build", b.string(), path("repo")}, false); !e.empty()) return e;
    auto idx = run_out({"dpkg-scanpackages", "--multiversion", ".", "/dev/null"}, path("repo"));
    if (!idx) return idx.error().text();
    (void)core::write_file(path("repo/Packages"), *idx, 0644);
    return apt({"update", "-q"});
  }

  // apt-get with this sandbox's configuration; an error text or empty.
  std::string apt(std::vector<std::string> args) {
    if (auto e = isolated(); !e.empty()) return e;
    args.insert(args.begin(), "apt-get");
    return run(args, true);
  }

  // The version below root, empty when not installed.
  std::string installed(const std::string& name) const {
    auto out = run_out({"dpkg-query", "--admindir=" + path("root/var/lib/dpkg"), "-W", "-f=${Status} ${Version}", name});
    if (!out || !out->starts_with("install ok installed ")) return {};
    return out->substr(std::string("install ok installed ").size());
  }

  // Empty when apt reads this sandbox's dpkg database and hands dpkg this root; checked before
  // every apt-get that may install, so that a broken configuration never reaches the machine.
  std::string isolated() const {
    auto out = run_out({"apt-config", "dump"}, "", true);
    if (!out) return "apt-config: " + out.error().text();
    auto want_status = "Dir::State::status \"" + path("root/var/lib/dpkg/status") + "\";";
    auto want_root = "\"--root=" + root() + "\";";
    if (out->find(want_status) == std::string::npos || out->find(want_root) == std::string::npos) {
      return "apt does not take the sandbox's configuration:\n" + *out;
    }
    return {};
  }

 private:
  std::string run(const std::vector<std::string>& argv, bool with_config) const {
    auto r = run_out(argv, "", with_config);
    return r ? std::string() : r.error().text();
  }
  core::Result<std::string> run_out(const std::vector<std::string>& argv, const std::string& cwd = "",
                                    bool with_config = false) const {
    std::map<std::string, std::string> env = {{"DEBIAN_FRONTEND", "noninteractive"}};
    if (with_config) env["APT_CONFIG"] = config();
    return run_tool(argv, env, cwd);
  }
};

}  // namespace tlx::testsupport
