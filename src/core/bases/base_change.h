// Changes of a stored base record that both client protocols make: a base
// update (rename or move, then the settings) and the base's transit values.
// Each checks everything it can first and stores the record once; a failure
// leaves the record as it was, in memory and in the store.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base_record/base.h"
#include "core/bases/bases.h"
#include "foundation/cross_def/value.h"
#include "foundation/cust_error/error.h"
#include "foundation/cust_error/result.h"

namespace core {

// The settings a base update may change; an empty field stays as it is.
struct BaseChangeT {
  std::optional<std::string> Name;
  std::optional<std::string> Path;
  std::optional<std::string> Comment;
  std::optional<std::string> DbSize;
  std::optional<bool> AutoAddSeries;
  std::optional<bool> AutoSave;
  std::optional<std::string> AutoSaveDuration;
  std::optional<std::string> AutoSaveInterval;
  std::optional<bool> UseIndexCache;
  std::optional<int64_t> IndexCacheSize;
  std::optional<StoredLoopingT> Looping;  // checked by the caller
  // A record without a transit-value map gets an empty one.
  bool EnsureTransitMap = false;
  // The refusal of a new name that fails the name check.
  const cust_error::ErrorEntry* BadName = nullptr;  // null: IncorrectBaseName
};

// Updates the base named `current`: checks the new name (BadName) and size, then renames or moves it when the name or path differs (a closed
// base only, as Move says), then applies the settings and stores the record
// once under the base's lock. A failed move changes nothing; a failed store
// puts the settings back. Gives the record under its (new) name.
cust_error::Result<BasesT::BasePtr> UpdateBase(BasesT& bases, std::string_view current,
                                               const BaseChangeT& change);

// Runs `change` on the base's settings and stores the record, under the
// base's lock; when the store fails the settings are put back.
cust_error::Error ChangeStoredSettings(BasesT& bases, BaseT& b,
                                       const std::function<void(BaseSettingsT&)>& change);

// Transit values of a base, stored at once. Removing an absent key is no error.
cust_error::Error SetBaseTransitValue(BasesT& bases, BaseT& b, const std::string& key,
                                      cross_def::Value value);
cust_error::Error RemoveBaseTransitValue(BasesT& bases, BaseT& b, const std::string& key);

}  // namespace core
