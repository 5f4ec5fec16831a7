// Placeholder until the client is written.
namespace tcp_client {}
