#pragma once

// The tables the catalogue generator writes (scripts/gen_l10n.py); only the catalogue's own
// sources read them.

#include <cstddef>

#include "l10n/message_catalogue.h"

namespace lumora::l10n::detail {

struct MessageInfo {
  const char* key;
  MessageKind kind;
  const char* const* placeholders;
  int placeholderCount;
  int countPlaceholder;  // index into placeholders, -1 when not counted
  bool verbatim;
};

// Texts of one message in one language. Plain and placeholder texts use only `other`.
// A placeholder is the byte 0x1F followed by the argument index as one digit.
struct MessageForms {
  const char* one;
  const char* few;
  const char* many;
  const char* other;
};

inline constexpr char kPlaceholderMark = '\x1f';

extern const char* const kCatalogueLanguageCodes[];
extern const std::size_t kMessageCount;
extern const MessageInfo kMessageInfo[];
// Indexed by Language, then by message id.
extern const MessageForms* const kMessageForms[];

}  // namespace lumora::l10n::detail
