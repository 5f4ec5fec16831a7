// Placeholder until the handlers are written.
#include "server/tcp/handlers.h"

namespace server::tcp {
// Every handler here has the same body: it passes one fixed text to the connection's SendError and
// returns whatever that call gives back. None of them reads the request or touches a base itself,
// so the handlers share no state and may be called in any order. A caller learns from the returned
// value how SendError ended, not anything about a base.
cust_error::Error HandleBaseCreate(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleBaseOpen(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleBaseGetInfo(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleBaseGetList(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleBaseRemove(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleBaseUpdate(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleBaseClose(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleBaseRepair(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleBaseGetTransitValue(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleBaseSetTransitValue(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleBaseRemoveTransitValue(ConnT& c) { return c.SendError(std::string_view("not built")); }
cust_error::Error HandleBaseGetStat(ConnT& c) { return c.SendError(std::string_view("not built")); }
}  // namespace server::tcp
