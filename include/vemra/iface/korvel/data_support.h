/// @file
/// Building blocks of the data marshallers: what is the same for every field
/// kind, written once, so that the generated marshaller of a record is one line
/// per field.
///
/// Wire elements written raw (never through the runtime's int or bool
/// marshallers): an enumeration value and a list count as 4 bytes, signed
/// little-endian; the presence flag of an optional field as 1 byte, 00 unset
/// and 01 set, every non-zero byte read as set.
///
/// Every adapter below gives one kind of marshaller the same three nested
/// operations, so that Plain, Optional and ListOf can be written once:
///   static int  SizeOf(const T& value);
///   static void Encode(conduit::ByteStream&, const T& value, const WireContext&);
///   static void DecodeInto(conduit::ByteStream&, T& value, const WireContext&);
/// The component's own record and list marshallers have that shape already.
///
/// Decoding takes bytes only through ByteStream::Read and the runtime's
/// marshallers, which throw StreamError rather than read past the message; the
/// error passes out unchanged. Nothing here allocates from a number the peer
/// sent: lists grow as their elements arrive. Stateless; any thread.
#ifndef VEMRA_IFACE_KORVEL_DATA_SUPPORT_H
#define VEMRA_IFACE_KORVEL_DATA_SUPPORT_H

#include <vemra/iface/korvel/interface_brokers.h>
#include <vemra/iface/korvel/wire.h>
#include <vemra/proglibs/conduit/marshallers.h>

#include <memory>
#include <optional>
#include <utility>

// On a record's layout functions: inline every call they make. A record of
// 45 fields is larger than the compiler's inlining limits, so without this
// each 4-byte write would cost a call of its own.
#if defined(__GNUC__)
/// Inlines every call a record's layout function makes.
#define KORVEL_WIRE_INLINE [[gnu::flatten]]
#else
#define KORVEL_WIRE_INLINE
#endif

/// The building blocks of the generated data marshallers (see the file's comment).
namespace vemra::iface::Korvel::marshal {

// ---- raw elements

/// Appends `value` as 4 bytes, signed, little-endian.
inline void WriteInt32(conduit::ByteStream& stream, int value) {
  unsigned char bytes[4];
  conduit::PutInt32(bytes, value);
  stream.Write(bytes, 4);
}

/// Reads 4 bytes, signed, little-endian.
inline int ReadInt32(conduit::ByteStream& stream) { return conduit::GetInt32(stream.Read(4)); }

/// Appends the presence flag of an optional field: 01 set, 00 unset.
inline void WriteFlag(conduit::ByteStream& stream, bool set) {
  const unsigned char flag = set ? 1 : 0;
  stream.Write(&flag, 1);
}

/// Reads a presence flag; every non-zero byte is set.
inline bool ReadFlag(conduit::ByteStream& stream) { return *stream.Read(1) != 0; }

/// Enumerations have int as their fixed underlying type, so every 32-bit value
/// read is a valid value of the type; it is not checked against the enumerators.
template <class E>
void WriteEnum(conduit::ByteStream& stream, E value) {
  WriteInt32(stream, static_cast<int>(value));
}

/// Reads an enumeration value (4 bytes, see WriteEnum).
template <class E>
E ReadEnum(conduit::ByteStream& stream) {
  return static_cast<E>(ReadInt32(stream));
}

// ---- adapters

/// A marshaller whose nested form needs no context: the runtime's primitives,
/// the enumerations of this component and of the siblings.
template <class M>
struct Raw {
  /// The bytes the value takes on the wire.
  template <class T>
  static int SizeOf(const T& value) {
    return M::SizeOf(value);
  }
  /// Appends the value; StreamError when it does not fit.
  template <class T>
  static void Encode(conduit::ByteStream& stream, const T& value, const WireContext&) {
    M::Encode(stream, value);
  }
  /// Reads the value into `value` (`list`); StreamError when the bytes run out.
  template <class T>
  static void DecodeInto(conduit::ByteStream& stream, T& value, const WireContext&) {
    value = M::Decode(stream);
  }
};

using Int = Raw<conduit::IntMarshaller>;         ///< an int field's value
using Bool = Raw<conduit::BoolMarshaller>;       ///< a bool field's value
using String = Raw<conduit::StringMarshaller>;   ///< a string field's value

/// The brokers record seen as a sibling component's own record: the same
/// object, sharing ownership; an empty pointer stays empty.
template <class SiblingBrokers>
std::shared_ptr<SiblingBrokers> AsSiblingBrokers(const std::shared_ptr<InterfaceBrokers>& brokers) {
  return brokers;
}

/// A record of a sibling component. Its marshaller's nested form takes the
/// connection and its own brokers record.
template <class M, class SiblingBrokers>
struct Sibling {
  /// The bytes the value takes on the wire.
  template <class T>
  static int SizeOf(const T& value) {
    return M::SizeOf(value);
  }
  /// Appends the value; StreamError when it does not fit.
  template <class T>
  static void Encode(conduit::ByteStream& stream, const T& value, const WireContext& wire) {
    M::Encode(stream, value, wire.connection, AsSiblingBrokers<SiblingBrokers>(wire.brokers));
  }
  /// Reads the value into `value` (`list`); StreamError when the bytes run out.
  template <class T>
  static void DecodeInto(conduit::ByteStream& stream, T& value, const WireContext& wire) {
    value = M::Decode(stream, wire.connection, AsSiblingBrokers<SiblingBrokers>(wire.brokers));
  }
};

// ---- field forms

/// A plain field: the value alone.
template <class W>
struct Plain {
  /// The bytes the value takes on the wire.
  template <class T>
  static int SizeOf(const T& value) {
    return W::SizeOf(value);
  }
  /// Appends the value; StreamError when it does not fit.
  template <class T>
  static void Encode(conduit::ByteStream& stream, const T& value, const WireContext& wire) {
    W::Encode(stream, value, wire);
  }
  /// Reads the value into `value` (`list`); StreamError when the bytes run out.
  template <class T>
  static void DecodeInto(conduit::ByteStream& stream, T& value, const WireContext& wire) {
    W::DecodeInto(stream, value, wire);
  }
};

/// An optional field: the flag, then the value only when it is set. A nested
/// record is made in the field and filled in place (its one allocation).
template <class W>
struct Optional {
  /// The bytes the value takes on the wire.
  template <class T>
  static int SizeOf(const std::optional<T>& value) {
    return 1 + (value ? W::SizeOf(*value) : 0);
  }
  /// Appends the value; StreamError when it does not fit.
  template <class T>
  static void Encode(conduit::ByteStream& stream, const std::optional<T>& value, const WireContext& wire) {
    WriteFlag(stream, value.has_value());
    if (value) W::Encode(stream, *value, wire);
  }
  /// Reads the value into `value` (`list`); StreamError when the bytes run out.
  template <class T>
  static void DecodeInto(conduit::ByteStream& stream, std::optional<T>& value, const WireContext& wire) {
    if (!ReadFlag(stream)) {
      value.reset();
      return;
    }
    if (!value) value.emplace();
    W::DecodeInto(stream, *value, wire);
  }
};

/// A list: the count, then the elements in index order. A count of zero or
/// below is an empty list and nothing more is read. No room is reserved from
/// the count: a count larger than the data fails at the first read past the
/// end, having cost only the elements that were really there.
template <class W>
struct ListOf {
  /// The bytes the value takes on the wire.
  template <class L>
  static int SizeOf(const L& list) {
    int size = 4;
    for (const auto& element : list) size += W::SizeOf(element);
    return size;
  }
  /// Appends the value; StreamError when it does not fit.
  template <class L>
  static void Encode(conduit::ByteStream& stream, const L& list, const WireContext& wire) {
    WriteInt32(stream, static_cast<int>(list.size()));
    for (const auto& element : list) W::Encode(stream, element, wire);
  }
  /// Reads the value into `value` (`list`); StreamError when the bytes run out.
  template <class L>
  static void DecodeInto(conduit::ByteStream& stream, L& list, const WireContext& wire) {
    list.clear();
    const int count = ReadInt32(stream);
    for (int i = 0; i < count; ++i) {
      typename L::value_type element;
      W::DecodeInto(stream, element, wire);
      list.push_back(std::move(element));
    }
  }
};

}  // namespace vemra::iface::Korvel::marshal

#endif  // VEMRA_IFACE_KORVEL_DATA_SUPPORT_H
