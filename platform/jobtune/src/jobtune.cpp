/*
 * Gives the job value its comparison, text form and wire form. SizeOf, Encode and Decode each go
 * through the same string and int marshallers, so a change to the fields or their order has to be
 * made in all three. The overloads that take shared pointers forward to the ones that take a
 * stream reference, which leaves the byte layout in one place.
 */
#include <vemra/iface/jobtune/jobtune.h>

#include <ostream>
#include <tuple>
#include <utility>

namespace vemra::iface::jobtune {

InterfaceBrokers::~InterfaceBrokers() = default;

EngineJobParameters::EngineJobParameters(std::string jobName, int copies)
    : jobName_(std::move(jobName)), copies_(copies) {}

// std::string compares through char_traits<char>, which orders bytes as
// unsigned values.
bool operator==(const EngineJobParameters& a, const EngineJobParameters& b) {
  // std::tie makes tuples of references, so neither string is copied.
  return std::tie(a.jobName_, a.copies_) == std::tie(b.jobName_, b.copies_);
}

bool operator<(const EngineJobParameters& a, const EngineJobParameters& b) {
  // Copies matter only between equal names: ("a", 9) comes before ("b", 1), and ("a", 1) before
  // ("a", 2). Both operators use the same members, so two values are equal exactly when neither is
  // less than the other.
  return std::tie(a.jobName_, a.copies_) < std::tie(b.jobName_, b.copies_);
}

std::ostream& operator<<(std::ostream& out, const EngineJobParameters& value) {
  return out << "EngineJobParameters; job_name=" << value.getJobName() << "; copies=" << value.getCopies();
}

int EngineJobParametersMarshaller::SizeOf(const EngineJobParameters& value) {
  return conduit::StringMarshaller::SizeOf(value.getJobName()) + conduit::IntMarshaller::SizeOf(value.getCopies());
}

void EngineJobParametersMarshaller::Encode(conduit::ByteStream& stream, const EngineJobParameters& value,
                                           const std::shared_ptr<conduit::ConnectionHandler>&,
                                           const std::shared_ptr<InterfaceBrokers>&) {
  conduit::StringMarshaller::Encode(stream, value.getJobName());
  conduit::IntMarshaller::Encode(stream, value.getCopies());
}

EngineJobParameters EngineJobParametersMarshaller::Decode(conduit::ByteStream& stream,
                                                          const std::shared_ptr<conduit::ConnectionHandler>&,
                                                          const std::shared_ptr<InterfaceBrokers>&) {
  // The two reads are separate statements because they must follow the order of Encode. As
  // arguments of one constructor call they could run in either order.
  std::string jobName = conduit::StringMarshaller::Decode(stream);
  const int copies = conduit::IntMarshaller::Decode(stream);
  return EngineJobParameters(std::move(jobName), copies);
}

// The stream must not be null, since it is dereferenced at once; the other two pointers are only
// passed on.
void EngineJobParametersMarshaller::Encode(std::shared_ptr<conduit::ByteStream> stream,
                                           const EngineJobParameters& value,
                                           std::shared_ptr<conduit::ConnectionHandler> connection,
                                           std::shared_ptr<InterfaceBrokers> brokers) {
  Encode(*stream, value, connection, brokers);
}

EngineJobParameters EngineJobParametersMarshaller::Decode(std::shared_ptr<conduit::ByteStream> stream,
                                                          std::shared_ptr<conduit::ConnectionHandler> connection,
                                                          std::shared_ptr<InterfaceBrokers> brokers) {
  return Decode(*stream, connection, brokers);
}

}  // namespace vemra::iface::jobtune
