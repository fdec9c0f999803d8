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
/// An element of a list also states kMinSize, the fewest bytes a value of it
/// takes. A value of fixed size (int, bool, enumeration, a record of such
/// fields only) also has kFixedSize and the forms on raw bytes, which take
/// exactly kFixedSize bytes and check nothing:
///   static void FromBytes(const unsigned char* bytes, T& value);
///   static void ToBytes(unsigned char* bytes, const T& value);
/// so that a run of such fields (Run) or a list of such elements is checked
/// against the message once, not per field.
///
/// Decoding takes bytes only through ByteStream::Read (after one check for a
/// whole run) and the runtime's marshallers, which throw StreamError rather
/// than read past the message; the error passes out unchanged. Where a run or
/// a string is checked at once and does not fit, it is read field by field
/// the ordinary way, so that a malformed message fails with the same error,
/// at the same field, as it always has. Room for a list is reserved from its
/// count only as far as the bytes left could hold its elements, so a count no
/// data backs costs no more than a message of that size full of real
/// elements would. Stateless; any thread.
#ifndef VEMRA_IFACE_KORVEL_DATA_SUPPORT_H
#define VEMRA_IFACE_KORVEL_DATA_SUPPORT_H

#include <vemra/iface/korvel/interface_brokers.h>
#include <vemra/iface/korvel/wire.h>
#include <vemra/proglibs/conduit/marshallers.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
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

/// Writes `value` as 4 bytes, signed, little-endian, at `out` (the form of
/// conduit::PutInt32). On a little-endian host this is one store: the byte
/// by byte form, written into a block that is then appended, is not always
/// folded into one by the compiler.
inline void StoreInt32(unsigned char* out, int value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  std::memcpy(out, &value, 4);
#else
  conduit::PutInt32(out, value);
#endif
}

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

/// A marshaller whose nested form needs no context: the enumerations of the
/// sibling components.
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
  /// Reads the value into `value`; StreamError when the bytes run out.
  template <class T>
  static void DecodeInto(conduit::ByteStream& stream, T& value, const WireContext&) {
    value = M::Decode(stream);
  }
};

/// An int field's value: 4 bytes, signed, little-endian (the runtime's int).
struct Int {
  static constexpr unsigned kFixedSize = 4;   ///< the bytes every value takes
  static constexpr int kMinSize = 4;          ///< the fewest bytes a value takes
  /// 4.
  static int SizeOf(int) { return 4; }
  /// Appends the value; StreamError when it does not fit.
  static void Encode(conduit::ByteStream& stream, int value, const WireContext&) { WriteInt32(stream, value); }
  /// Reads the value into `value`; StreamError when the bytes run out.
  static void DecodeInto(conduit::ByteStream& stream, int& value, const WireContext&) { value = ReadInt32(stream); }
  /// The value of the 4 bytes at `bytes`.
  static void FromBytes(const unsigned char* bytes, int& value) { value = conduit::GetInt32(bytes); }
  /// Writes the value as 4 bytes at `bytes`.
  static void ToBytes(unsigned char* bytes, int value) { StoreInt32(bytes, value); }
};

/// A bool field's value: 1 byte, 00 false, 01 true, any non-zero byte read as
/// true (the runtime's bool).
struct Bool {
  static constexpr unsigned kFixedSize = 1;   ///< the bytes every value takes
  static constexpr int kMinSize = 1;          ///< the fewest bytes a value takes
  /// 1.
  static int SizeOf(bool) { return 1; }
  /// Appends the value; StreamError when it does not fit.
  static void Encode(conduit::ByteStream& stream, bool value, const WireContext&) { WriteFlag(stream, value); }
  /// Reads the value into `value`; StreamError when the bytes run out.
  static void DecodeInto(conduit::ByteStream& stream, bool& value, const WireContext&) { value = ReadFlag(stream); }
  /// The value of the byte at `bytes`.
  static void FromBytes(const unsigned char* bytes, bool& value) { value = *bytes != 0; }
  /// Writes the value as 1 byte at `bytes`.
  static void ToBytes(unsigned char* bytes, bool value) { *bytes = value ? 1 : 0; }
};

/// A value of one of the component's enumerations: 4 bytes (see WriteEnum).
template <class E>
struct Enum {
  static constexpr unsigned kFixedSize = 4;   ///< the bytes every value takes
  static constexpr int kMinSize = 4;          ///< the fewest bytes a value takes
  /// 4.
  static int SizeOf(E) { return 4; }
  /// Appends the value; StreamError when it does not fit.
  static void Encode(conduit::ByteStream& stream, E value, const WireContext&) { WriteEnum(stream, value); }
  /// Reads the value into `value`; StreamError when the bytes run out.
  static void DecodeInto(conduit::ByteStream& stream, E& value, const WireContext&) { value = ReadEnum<E>(stream); }
  /// The value of the 4 bytes at `bytes`.
  static void FromBytes(const unsigned char* bytes, E& value) { value = static_cast<E>(conduit::GetInt32(bytes)); }
  /// Writes the value as 4 bytes at `bytes`.
  static void ToBytes(unsigned char* bytes, E value) { StoreInt32(bytes, static_cast<int>(value)); }
};

/// A string field's value, in the runtime's string form: the length as 4
/// bytes, then the bytes.
struct String {
  static constexpr int kMinSize = 4;   ///< the fewest bytes a value takes
  /// The bytes the value takes on the wire.
  static int SizeOf(const std::string& value) { return conduit::StringMarshaller::SizeOf(value); }
  /// Appends the value; StreamError when it does not fit.
  static void Encode(conduit::ByteStream& stream, const std::string& value, const WireContext&) {
    conduit::StringMarshaller::Encode(stream, value);
  }
  /// Reads the value into `value`: the length is checked once and the bytes
  /// are copied from the message. A string that fits the field's room is
  /// copied into it; a longer one is made at exactly its size and taken over
  /// (assigning it would grow the field to twice its room). A length that is
  /// negative or longer than what remains is left to the runtime's string
  /// marshaller, which refuses it with its StreamError.
  static void DecodeInto(conduit::ByteStream& stream, std::string& value, const WireContext&) {
    const std::size_t remaining = stream.Remaining();
    if (remaining >= 4) {
      const unsigned char* at = stream.Data() + stream.ReadPosition();
      const int length = conduit::GetInt32(at);
      if (length >= 0 && static_cast<std::size_t>(length) <= remaining - 4) {
        stream.Read(4 + static_cast<unsigned>(length));
        const auto* bytes = reinterpret_cast<const char*>(at + 4);
        const auto size = static_cast<std::size_t>(length);
        if (size <= value.capacity()) {
          value.assign(bytes, size);
        } else {
          value = std::string(bytes, size);
        }
        return;
      }
    }
    value = conduit::StringMarshaller::Decode(stream);
  }
};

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

/// W::kFixedSize for an adapter of fixed size, 0 for the others.
template <class W, class = void>
struct FixedSize : std::integral_constant<unsigned, 0> {};
/// An adapter of fixed size: its kFixedSize.
template <class W>
struct FixedSize<W, std::void_t<decltype(W::kFixedSize)>> : std::integral_constant<unsigned, W::kFixedSize> {};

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
  /// Reads the value into `value`; StreamError when the bytes run out.
  template <class T>
  static void DecodeInto(conduit::ByteStream& stream, T& value, const WireContext& wire) {
    W::DecodeInto(stream, value, wire);
  }
};

/// Consecutive plain fields of fixed size (adapters with kFixedSize), written
/// and read as one block of kFixedSize bytes: the room in the message is
/// checked once for the run. When the block does not fit, the fields are
/// written or read one by one, so that the error and what was written or
/// filled before it are those of the field-by-field layout. The fields follow
/// the context, in declaration order, one per adapter.
template <class... W>
struct Run {
  static constexpr unsigned kFixedSize = (W::kFixedSize + ...);   ///< the bytes of the whole run

  /// Fills the fields from the kFixedSize bytes at `bytes`.
  template <class... T>
  static void FromBytes(const unsigned char* bytes, T&... values) {
    ((W::FromBytes(bytes, values), bytes += W::kFixedSize), ...);
  }
  /// Writes the fields as kFixedSize bytes at `bytes`.
  template <class... T>
  static void ToBytes(unsigned char* bytes, const T&... values) {
    ((W::ToBytes(bytes, values), bytes += W::kFixedSize), ...);
  }
  /// Appends the fields; StreamError when they do not fit.
  template <class... T>
  static void Encode(conduit::ByteStream& stream, const WireContext& wire, const T&... values) {
    if (stream.Capacity() - stream.Size() < kFixedSize) {
      (W::Encode(stream, values, wire), ...);   // fails at the first field that does not fit
      return;
    }
    unsigned char bytes[kFixedSize];
    ToBytes(bytes, values...);
    stream.Write(bytes, kFixedSize);
  }
  /// Reads the fields; StreamError when the bytes run out.
  template <class... T>
  static void DecodeInto(conduit::ByteStream& stream, const WireContext& wire, T&... values) {
    if (stream.Remaining() < kFixedSize) {
      (W::DecodeInto(stream, values, wire), ...);   // fails at the first field that is cut off
      return;
    }
    FromBytes(stream.Read(kFixedSize), values...);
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
  /// Reads the value into `value`; StreamError when the bytes run out.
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
/// below is an empty list and nothing more is read. Elements of fixed size
/// whose bytes are all there are read in one pass. Otherwise the elements are
/// made in place, in room reserved for no more of them than the bytes left
/// could hold (W::kMinSize each); a count larger than the data fails at the
/// first read past the end, and the list keeps the elements read before it.
template <class W>
struct ListOf {
  static constexpr int kMinSize = 4;   ///< the fewest bytes a list takes: the count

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
  /// Reads the value into `list`; StreamError when the bytes run out.
  template <class L>
  static void DecodeInto(conduit::ByteStream& stream, L& list, const WireContext& wire) {
    list.clear();
    const int count = ReadInt32(stream);
    if (count <= 0) return;
    const auto wanted = static_cast<std::size_t>(count);
    if constexpr (FixedSize<W>::value > 0) {
      constexpr std::size_t kReadable = 0xffffffffu;   // the most one Read hands out
      if (wanted <= std::min(stream.Remaining(), kReadable) / FixedSize<W>::value) {
        const unsigned char* bytes = stream.Read(static_cast<unsigned>(wanted * FixedSize<W>::value));
        list.resize(wanted);
        for (auto& element : list) {
          W::FromBytes(bytes, element);
          bytes += FixedSize<W>::value;
        }
        return;
      }
    }
    if constexpr (W::kMinSize > 0) {
      list.reserve(std::min(wanted, stream.Remaining() / static_cast<std::size_t>(W::kMinSize)));
    }
    for (int i = 0; i < count; ++i) {
      list.emplace_back();
      try {
        W::DecodeInto(stream, list.back(), wire);
      } catch (...) {
        list.pop_back();   // the list keeps only the elements read in full
        throw;
      }
    }
  }
};

}  // namespace vemra::iface::Korvel::marshal

#endif  // VEMRA_IFACE_KORVEL_DATA_SUPPORT_H
