#pragma once
// What the Gitea module takes from the system it runs on (gitea_linux.cpp, gitea_windows.cpp).
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tlx::modules::gitea {

// The executable's file name in the data folder ("gitea", "gitea.exe").
std::string binaryFileName();

// Why a process ended by a signal, in the words the status shows.
std::string signalText(int sig);

// Whether path can be started as a program; the error says why not.
core::Status checkExecutable(const std::string& path);

// A file that did not exist before, written in pieces: a link or file planted at its name is an
// error, never followed. Closed (and left in place) when it goes.
class NewFile {
 public:
  static core::Result<std::unique_ptr<NewFile>> Create(const std::string& path);
  virtual ~NewFile() = default;
  virtual core::Status Write(std::string_view data) = 0;
  // On the disk, executable when asked for, and closed.
  virtual core::Status Finish(bool executable) = 0;
};

}  // namespace tlx::modules::gitea
