#pragma once
// The IANA time-zone database, compiled (TZif) and built into the program by zonendaten.cmake.
#include <cstddef>
#include <cstdint>

namespace tlx::modules::system_updates::zonendaten {

struct Eintrag {
  const char* name;
  uint32_t anfang, laenge;  // in kDaten
};
extern const char* const kVersion;
extern const unsigned char kDaten[];
extern const Eintrag kEintraege[];
extern const size_t kAnzahl;

}  // namespace tlx::modules::system_updates::zonendaten
