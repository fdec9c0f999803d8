/*
 * Defines three defaulted destructors out of line, so this translation unit emits them.
 */
#include <vemra/proglibs/conduit/connection.h>

namespace vemra::proglibs::conduit {

IStub::~IStub() = default;
IProxy::~IProxy() = default;
ConnectionHandler::~ConnectionHandler() = default;

}  // namespace vemra::proglibs::conduit
