#include "core/bases/base_change.h"

#include <mutex>
#include <utility>

#include "foundation/cust_error/errors.h"
#include "foundation/util/path_validator.h"

namespace core {

using cust_error::Error;
using cust_error::Result;

Error ChangeStoredSettings(BasesT& bases, BaseT& b,
                           const std::function<void(BaseSettingsT&)>& change) {
  std::lock_guard bl(b.Mutex());
  const BaseSettingsT old = b.Settings();
  BaseSettingsT s = old;
  change(s);
  b.SetSettings(std::move(s));
  if (Error err = bases.Update(b)) {
    BaseSettingsT back = old;
    // A uid drawn by the failed store is kept: it is the record's from now on.
    back.Uid = b.Settings().Uid;
    b.SetSettings(std::move(back));
    return err;
  }
  return {};
}

Result<BasesT::BasePtr> UpdateBase(BasesT& bases, std::string_view current,
                                   const BaseChangeT& ch) {
  auto found = bases.Get(current);
  if (!found.ok()) return found.error();
  const BaseSettingsT old = (*found)->Settings();
  const std::string name = ch.Name.value_or(old.Name);
  const std::string path = ch.Path.value_or(old.Path);
  if (name != old.Name && !util::ValidName(name)) {
    return ch.BadName != nullptr ? Error(*ch.BadName) : Error(cust_error::IncorrectBaseName);
  }
  if (ch.DbSize && *ch.DbSize != old.DbSize) {
    // Checked as a new base of that size in the (new) folder would be.
    BaseSettingsT probe;
    probe.Path = path;
    BaseT scratch(probe);
    if (Error err = scratch.SetDbSize(*ch.DbSize)) return err;
  }

  if (name != old.Name || path != old.Path) {
    if (Error err = bases.Move(current, name, path)) return err;
  }
  // A rename files a new record under the new name.
  auto live = bases.Get(name);
  if (!live.ok()) return live.error();
  BaseT& b = **live;
  Error err = ChangeStoredSettings(bases, b, [&](BaseSettingsT& s) {
    // The path is Move's, which stores it cleaned.
    if (ch.Comment) s.Comment = *ch.Comment;
    if (ch.DbSize) s.DbSize = *ch.DbSize;
    if (ch.AutoAddSeries) s.AutoAddSeries = *ch.AutoAddSeries;
    if (ch.AutoSave) s.AutoSave = *ch.AutoSave;
    if (ch.AutoSaveDuration) s.AutoSaveDuration = *ch.AutoSaveDuration;
    if (ch.AutoSaveInterval) s.AutoSaveInterval = *ch.AutoSaveInterval;
    if (ch.UseIndexCache) s.UseIndexCache = *ch.UseIndexCache;
    if (ch.IndexCacheSize) s.IndexCacheSize = *ch.IndexCacheSize;
    if (ch.Looping) s.Looping = *ch.Looping;
    if (ch.EnsureTransitMap && !s.TransitValues) s.TransitValues.emplace();
  });
  if (err) return err;
  // An instance left open after a command runs on the old settings: the
  // next command opens the base with the new ones.
  if (Error idle = bases.CloseIdle(name)) return idle;
  // The size was checked against the volume above; the live maximum follows.
  if (ch.DbSize && *ch.DbSize != old.DbSize && !ch.DbSize->empty()) (void)b.SetDbSize(*ch.DbSize);
  return *live;
}

Error SetBaseTransitValue(BasesT& bases, BaseT& b, const std::string& key,
                          cross_def::Value value) {
  return ChangeStoredSettings(bases, b, [&](BaseSettingsT& s) {
    if (!s.TransitValues) s.TransitValues.emplace();
    s.TransitValues->insert_or_assign(key, std::move(value));
  });
}

Error RemoveBaseTransitValue(BasesT& bases, BaseT& b, const std::string& key) {
  return ChangeStoredSettings(bases, b, [&](BaseSettingsT& s) {
    if (s.TransitValues) s.TransitValues->erase(key);
  });
}

}  // namespace core
