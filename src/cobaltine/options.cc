/*
 * Works out which options govern a collection path and whether a trigger pattern applies to a
 * folder. CalcOption lays entries over the defaults, prefix by prefix. GetEncoder falls back to
 * Json when none was set.
 */
#include "cobaltine/options.h"

#include "cobaltine/encoders/json.h"

namespace cobaltine {

const EncoderT& OptionsInstT::GetEncoder() const {
  return Encoder != nullptr ? *Encoder : static_cast<const EncoderT&>(Json);
}

bool TriggerMatches(std::string_view pattern, std::string_view folder_prefix) {
  if (pattern.ends_with('*')) {
    // A lone "*" leaves an empty text, which is found in any prefix.
    pattern.remove_suffix(1);
    return folder_prefix.find(pattern) != std::string_view::npos;
  }
  return folder_prefix.ends_with(pattern);
}

OptionsInstT OptionsT::CalcOption(std::string_view collection) const {
  OptionsInstT out = Opt;
  std::string wildcard = "*/";
  size_t i = 0;
  while (true) {
    size_t j = collection.find('/', i);
    std::string_view element =
        collection.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    std::string_view prefix = j == std::string_view::npos ? collection : collection.substr(0, j);
    auto it = Direct.find(prefix);
    if (it == Direct.end()) {
      wildcard.resize(2);
      wildcard += element;
      it = Direct.find(wildcard);
    }
    if (it != Direct.end()) {
      const OptionsInstT& e = it->second;
      if (!e.PK.empty()) out.PK = e.PK;
      if (!e.Tag.empty()) out.Tag = e.Tag;
      if (!e.SecureKey.empty()) out.SecureKey = e.SecureKey;
      // An entry without sealing turns it off again below a sealed prefix.
      out.Encryption = e.Encryption;
      if (e.Encoder != nullptr) out.Encoder = e.Encoder;
    }
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

}  // namespace cobaltine
