/// @file
/// jobtune: a sibling interface component whose types Korvel's records embed.
///
/// Values here are plain and unsynchronised: one object must not be changed
/// while another thread reads it. The marshaller is stateless.
#ifndef VEMRA_IFACE_JOBTUNE_JOBTUNE_H
#define VEMRA_IFACE_JOBTUNE_JOBTUNE_H

#include <vemra/iface/jobtune/export.h>
#include <vemra/proglibs/conduit/conduit.h>

#include <iosfwd>
#include <memory>
#include <string>
#include <utility>

namespace vemra::iface::jobtune {

namespace conduit = ::vemra::proglibs::conduit;

/// The component's brokers record. Korvel's own record has it as a virtual
/// base, so one record serves every component a message touches.
struct JOBTUNE_API InterfaceBrokers {
  virtual ~InterfaceBrokers();
};

/// The parameters of an engine job: its name and number of copies.
class JOBTUNE_API EngineJobParameters {
 public:
  /// An empty value: every field at its default.
  EngineJobParameters() = default;
  /// A value with every field, in order.
  EngineJobParameters(std::string jobName, int copies);

  /// The JobName field.
  const std::string& getJobName() const { return jobName_; }
  /// Sets the JobName field.
  void setJobName(std::string jobName) { jobName_ = std::move(jobName); }
  /// The Copies field.
  int getCopies() const { return copies_; }
  /// Sets the Copies field.
  void setCopies(int copies) { copies_ = copies; }

 private:
  friend JOBTUNE_API bool operator==(const EngineJobParameters& a, const EngineJobParameters& b);
  friend JOBTUNE_API bool operator<(const EngineJobParameters& a, const EngineJobParameters& b);

  std::string jobName_;
  int copies_ = 0;
};

/// Lexicographic over JobName (as unsigned bytes), then Copies.
JOBTUNE_API bool operator==(const EngineJobParameters& a, const EngineJobParameters& b);
/// Lexicographic over the fields in order; texts compare as unsigned bytes.
JOBTUNE_API bool operator<(const EngineJobParameters& a, const EngineJobParameters& b);
/// Derived from == and <.
inline bool operator!=(const EngineJobParameters& a, const EngineJobParameters& b) { return !(a == b); }
/// Derived from == and <.
inline bool operator<=(const EngineJobParameters& a, const EngineJobParameters& b) { return !(b < a); }
/// Derived from == and <.
inline bool operator>(const EngineJobParameters& a, const EngineJobParameters& b) { return b < a; }
/// Derived from == and <.
inline bool operator>=(const EngineJobParameters& a, const EngineJobParameters& b) { return !(a < b); }

/// "EngineJobParameters; job_name=J; copies=2"
JOBTUNE_API std::ostream& operator<<(std::ostream& out, const EngineJobParameters& value);

/// Wire form: JobName as the runtime's string, then Copies as its int.
/// Decode throws conduit::StreamError when the message ends early. The
/// connection and the brokers are accepted (either may be empty) and not used.
struct JOBTUNE_API EngineJobParametersMarshaller {
  /// The exact bytes the value takes on the wire.
  static int SizeOf(const EngineJobParameters& value);

  /// Nested form, for marshallers that embed the value.
  static void Encode(conduit::ByteStream& stream, const EngineJobParameters& value,
                     const std::shared_ptr<conduit::ConnectionHandler>& connection,
                     const std::shared_ptr<InterfaceBrokers>& brokers);
  /// Nested form: reads the value.
  static EngineJobParameters Decode(conduit::ByteStream& stream,
                                    const std::shared_ptr<conduit::ConnectionHandler>& connection,
                                    const std::shared_ptr<InterfaceBrokers>& brokers);

  /// The public form: appends the value.
  static void Encode(std::shared_ptr<conduit::ByteStream> stream, const EngineJobParameters& value,
                     std::shared_ptr<conduit::ConnectionHandler> connection,
                     std::shared_ptr<InterfaceBrokers> brokers);
  /// The public form: reads the value.
  static EngineJobParameters Decode(std::shared_ptr<conduit::ByteStream> stream,
                                    std::shared_ptr<conduit::ConnectionHandler> connection,
                                    std::shared_ptr<InterfaceBrokers> brokers);
};

}  // namespace vemra::iface::jobtune

#endif  // VEMRA_IFACE_JOBTUNE_JOBTUNE_H
