// The text-index settings are read from a chain of index-file pages that other programs write.
// Reading must end in settings or KORVEL_INDEXCORRUPT, never a crash, a hang or an allocation
// beyond what the pages hold; settings that were read must write back and read again alike.
//
// Input: byte 0 picks the chain's first page (0 = none), byte 1 the locale; the rest is the
// file's pages from page 1 on.

#include <cstddef>
#include <cstdint>

#include "engine/errors/engine_error.h"
#include "engine/index/index_file.h"
#include "engine/index/text_settings_chain.h"

using namespace korvel;
using namespace korvel::index;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t pages = std::uint32_t((size - 2 + PageSize - 1) / PageSize);
  if (pages > 64) return 0;
  const TLanguageId language = (data[1] & 1) ? 0x0419 : 0;
  TIndexFile file;
  file.FileName = "FUZZ.IDX";
  file.InMemory = true;
  try {
    file.CreateIndexFile();
    if (size > 2) file.WriteAt(PageSize, data + 2, static_cast<std::int64_t>(size - 2));
    // Whole pages: the last one is padded with zeros.
    file.WriteAt(std::int64_t(pages + 1) * PageSize - 1, "", 1);
    file.SetNextPageNumber(pages + 1);
    file.SetAuxiliaryPage(TextSlot, data[0] % (pages + 2));
    TTextSettings settings(language, 0);
    if (ReadTextSettings(file, settings)) {
      WriteTextSettings(file, settings);
      file.FlushPages();
      file.DiscardPages();
      TTextSettings again(language, 0);
      if (!ReadTextSettings(file, again) || !again.SameRules(settings)) __builtin_trap();
    }
  } catch (const EKORVELEngineError& error) {
    const auto code = error.ErrorCode();
    if (code != KORVEL_INDEXCORRUPT && code != KORVEL_TABLEFULL) __builtin_trap();
  }
  file.DiscardPages();
  file.CloseFile();
  return 0;
}
