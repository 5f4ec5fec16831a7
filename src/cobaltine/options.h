// Options of a store and of each of its collections, and the triggers that
// inserts, updates and removals run.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "cobaltine/encoders/encoder.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/error.h"

namespace cobaltine {

class CobaltineT;

// The options in force for one collection.
struct OptionsInstT {
  bool Encryption = false;            // documents are sealed (crypt.h)
  std::string SecureKey;              // the sealing key; its bytes are the AES key
  std::string PK;                     // the map entry, record field or tag that names the file
  std::string Tag;                    // a label handed to triggers; the store ignores it
  const EncoderT* Encoder = nullptr;  // Json or Msg; none means Json
  bool Ident = false;                 // JSON written indented by two blanks

  const EncoderT& GetEncoder() const;
};

// What a trigger decides about one document.
struct TriggerResultT {
  bool cancel = false;            // end the request at once, with success
  cross_def::MapPtr replacement;  // the document from now on, when set
  cust_error::Error err;          // end the request with this error
};

// A hook of inserts, updates or removals. It runs with no lock of the store
// held, so it may itself use the store.
class TriggerT {
 public:
  virtual ~TriggerT() = default;
  // `path` is the collection path as the caller gave it.
  virtual TriggerResultT F(CobaltineT& store, std::string_view path, const cross_def::MapPtr& doc,
                           const OptionsInstT& options) = 0;
};

using TriggersT = std::map<std::string, std::shared_ptr<TriggerT>, std::less<>>;

// A trigger pattern ending in "*" matches when the rest occurs anywhere in
// the folder prefix (the collection folder and "/"); any other pattern
// matches when the folder prefix ends with it.
bool TriggerMatches(std::string_view pattern, std::string_view folder_prefix);

struct OptionsT {
  OptionsInstT Opt;  // defaults of every collection
  // Overrides keyed by a collection path prefix ("bases", "grp/b1") or by
  // "*/" and one path element.
  std::map<std::string, OptionsInstT, std::less<>> Direct;
  TriggersT TriggerInsert;
  TriggersT TriggerUpdate;
  TriggersT TriggerRemove;

  // The options of a collection path, as written: Opt, then the entries of
  // each prefix in turn, deeper ones winning. An entry's PK, Tag and
  // SecureKey replace when non-empty, its Encoder when set, its Encryption
  // always; Ident comes from Opt only. The builders pass the path without
  // its leading and trailing "/", the form that names the folder, so that
  // one folder always gets one set of options.
  OptionsInstT CalcOption(std::string_view collection) const;
};

}  // namespace cobaltine
