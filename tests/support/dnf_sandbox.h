#pragma once
// The real dnf and rpm for tests, against a repository made here (rpmbuild, createrepo_c) and
// an installation root under one temporary directory. Every dnf started with options() reads
// only this sandbox's configuration and repository and keeps its cache, logs, state and rpm
// database below root(): the machine's own /etc/dnf, /var/lib/dnf and rpm database are never
// read for packages or changed. Packages are throwaway ones made here.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/file.h"
#include "support/package_sandbox.h"

namespace tlx::testsupport {

class DnfSandbox : public PackageSandboxDir {
 public:
  struct Paket {
    std::string name;
    std::string version;
    int preExit = 0;         // not 0: the %pre scriptlet fails with this code (rpm skips the package)
    int postExit = 0;        // not 0: the %post scriptlet fails with this code (it stays installed)
    std::string obsoletes;   // the spec's Obsoletes, when not empty
    std::string depends;     // the spec's Requires, when not empty
  };

  DnfSandbox() : PackageSandboxDir("dnf") {
    for (const char* d : {"repo", "rpmbuild/SPECS", "home", "etc/repos", "root/etc/dnf/plugins/needs-restarting.d"}) {
      std::filesystem::create_directories(dir_ / d);
    }
    auto d = dir_.string();
    // cachedir, logdir and persistdir are taken below the installation root.
    (void)core::write_file(d + "/etc/dnf.conf",
                           "[main]\ngpgcheck=0\ninstallonly_limit=3\nkeepcache=0\nreposdir=" + d +
                               "/etc/repos\ncachedir=/var/cache/dnf\nlogdir=/var/log\npersistdir=/var/lib/dnf\n",
                           0644);
    (void)core::write_file(d + "/etc/repos/tlx.repo",
                           "[tlx-local]\nname=tlx local\nbaseurl=file://" + d +
                               "/repo\nenabled=1\ngpgcheck=0\nmetadata_expire=0\n",
                           0644);
  }
  // Empty when dnf and the tools that make a repository are there; otherwise why not.
  static std::string Missing() {
    if (auto why = missing_tool({"dnf", "rpm", "rpmbuild", "createrepo_c"},
                                "scripts/install-deps.sh installs dnf, rpm and createrepo-c");
        !why.empty()) {
      return why;
    }
    if (!core::file_exists("/bin/busybox")) return "busybox-static is not installed (the sandbox's /bin/sh)";
    return {};
  }
  // Whether dnf has the needs-restarting command (dnf-plugins-core).
  bool hasNeedsRestarting() const { return dnf({"-q", "needs-restarting", "--help"}).empty(); }

  // What a dnf call needs to stay in this sandbox; put in front of dnf's own arguments.
  std::vector<std::string> options(bool plugins = true) const {
    std::vector<std::string> o = {"--config=" + path("etc/dnf.conf"), "--installroot=" + root(),
                                  "--setopt=reposdir=" + path("etc/repos"), "--releasever=12"};
    if (!plugins) o.push_back("--noplugins");
    return o;
  }
  // The environment of every call: rpm keeps its database below $HOME when it is not told.
  std::map<std::string, std::string> env() const { return {{"HOME", path("home")}}; }

  std::string root() const { return (dir_ / "root").string(); }

  // needs-restarting counts this package as a core one, as it does glibc or the kernel.
  void treatAsCore(const std::string& name) const {
    (void)core::write_file(path("root/etc/dnf/plugins/needs-restarting.d/tlx.conf"), name + "\n", 0644);
  }

  // Builds the package into the repository and indexes it again; an error text or empty.
  std::string add(const Paket& p) {
    if (!shell_ && (p.preExit != 0 || p.postExit != 0)) {
      // Scriptlets need /bin/sh in the root; a static busybox serves, as a package of its own.
      if (auto e = build("tlx-shell", "1.0",
                         "AutoReqProv: no\nProvides: /bin/sh\n", "mkdir -p %{buildroot}/bin\ncp /bin/busybox %{buildroot}/bin/sh\n",
                         "/bin/sh\n", "");
          !e.empty()) {
        return e;
      }
      if (auto e = index(); !e.empty()) return e;
      if (auto e = dnf({"-y", "-q", "install", "tlx-shell"}); !e.empty()) return e;
      shell_ = true;
    }
    std::string head = p.obsoletes.empty() ? "" : "Obsoletes: " + p.obsoletes + "\n";
    if (!p.depends.empty()) head += "Requires: " + p.depends + "\n";
    std::string scripts;
    if (p.preExit != 0) scripts += "%pre\necho 'pre of " + p.name + " fails' >&2\nexit " + std::to_string(p.preExit) + "\n";
    if (p.postExit != 0) {
      scripts += "%post\necho 'post of " + p.name + " fails' >&2\nexit " + std::to_string(p.postExit) + "\n";
    }
    if (auto e = build(p.name, p.version, head,
                       "mkdir -p %{buildroot}/opt/tlx-test\necho %{version} > %{buildroot}/opt/tlx-test/" + p.name +
                           ".version\n",
                       "/opt/tlx-test/" + p.name + ".version\n", scripts);
        !e.empty()) {
      return e;
    }
    return index();
  }

  // dnf with this sandbox's options; an error text or empty.
  std::string dnf(std::vector<std::string> args) const {
    auto argv = options();
    argv.insert(argv.begin(), "dnf");
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv);
    return r ? std::string() : r.error().text();
  }

  // The version-release below root, empty when not installed.
  std::string installed(const std::string& name) const {
    auto out = run({"rpm", "--root=" + root(), "-q", "--qf", "%{VERSION}-%{RELEASE}", name});
    return out ? *out : std::string();
  }

 private:
  std::string build(const std::string& name, const std::string& version, const std::string& head,
                    const std::string& install, const std::string& files, const std::string& scripts) {
    std::string spec = path("rpmbuild/SPECS/" + name + "-" + version + ".spec");
    (void)core::write_file(spec,
                           "Name: " + name + "\nVersion: " + version +
                               "\nRelease: 1\nSummary: throwaway package of a test\nLicense: MIT\nBuildArch: noarch\n" +
                               head + "%description\nthrowaway package of a test\n%install\n" + install + scripts +
                               "%files\n" + files,
                           0644);
    auto r = run({"rpmbuild", "--define", "_topdir " + path("rpmbuild"), "--define", "_rpmdir " + path("repo"),
                  "--define", "__strip /bin/true", "--define", "_build_id_links none", "--define",
                  "_binaries_in_noarch_packages_terminate_build 0", "--quiet", "-bb", spec});
    return r ? std::string() : r.error().text();
  }
  // dnf may take the metadata of a repository indexed twice in one second for unchanged, and
  // keep its cache: the cache goes with every change.
  std::string index() const {
    auto r = run({"createrepo_c", "--quiet", "--update", path("repo")});
    if (!r) return r.error().text();
    return dnf({"-q", "clean", "all"});
  }
  core::Result<std::string> run(const std::vector<std::string>& argv) const { return run_tool(argv, env()); }

  bool shell_ = false;
};

}  // namespace tlx::testsupport
