/// @file
/// What every record class of the component is built from.
///
/// A record is a small value class that owns one implementation object (its
/// fields) through a RecordHolder. Copying a record clones the implementation
/// object, so no two records ever share one; moving hands it over and leaves
/// the source empty. The holder writes these rules once for all records.
///
/// Records are not synchronised: different records may be used on different
/// threads, one record must not be changed while another thread reads it.
#ifndef VEMRA_IFACE_KORVEL_RECORD_SUPPORT_H
#define VEMRA_IFACE_KORVEL_RECORD_SUPPORT_H

#include <memory>
#include <utility>

namespace vemra::iface::Korvel {

namespace detail {

/// The clone function of a record type: a new implementation object, copied
/// member by member (so nested records and lists are copied deeply), made in
/// one allocation. Instantiated where the implementation class is complete.
template <class Impl>
std::shared_ptr<Impl> CloneImpl(const Impl& impl) {
  return std::make_shared<Impl>(impl);
}

/// The two members of a record, in this order: the clone function pointer and
/// the sole owner of the implementation object. The pointer is empty only in a
/// holder that has been moved from; such a holder may only be destroyed,
/// assigned to, or copied or moved from (the result is empty again).
///
/// Copy and copy assignment clone first and replace afterwards, so when the
/// clone throws (std::bad_alloc) the target keeps what it held. Moves allocate
/// nothing and copy two pointers.
template <class Impl>
class RecordHolder {
 public:
  using CloneFunction = std::shared_ptr<Impl> (*)(const Impl&);

  RecordHolder(CloneFunction clone, std::shared_ptr<Impl> impl) noexcept : clone_(clone), impl_(std::move(impl)) {}

  RecordHolder(const RecordHolder& other) : clone_(other.clone_), impl_(other.CloneOrEmpty()) {}

  /// The source keeps its clone function and holds no implementation object.
  RecordHolder(RecordHolder&& other) noexcept : clone_(other.clone_), impl_(std::move(other.impl_)) {}

  RecordHolder& operator=(const RecordHolder& other) {
    if (this != &other) {
      std::shared_ptr<Impl> copy = other.CloneOrEmpty();
      clone_ = other.clone_;
      impl_ = std::move(copy);   // releases the previous object after taking the new one
    }
    return *this;
  }

  RecordHolder& operator=(RecordHolder&& other) noexcept {
    if (this != &other) {
      clone_ = other.clone_;
      impl_ = std::move(other.impl_);
    }
    return *this;
  }

  ~RecordHolder() = default;

  /// The implementation object; must not be called on a moved-from holder.
  Impl& get() noexcept { return *impl_; }
  const Impl& get() const noexcept { return *impl_; }

  bool empty() const noexcept { return !impl_; }

 private:
  std::shared_ptr<Impl> CloneOrEmpty() const { return impl_ ? clone_(*impl_) : std::shared_ptr<Impl>(); }

  CloneFunction clone_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace detail

/// Friend of every record: the component's marshallers (and its tests) read and
/// fill the implementation object's fields directly, because a getter copies
/// and a setter moves a whole value per field. Only code that sees the
/// implementation classes (the component's own sources) can use the result.
class RecordAccess {
 public:
  /// The implementation object of `record`, to read and fill its fields.
  template <class R>
  static typename R::ImplType& Impl(R& record) noexcept {
    return record.holder_.get();
  }
  /// The implementation object of `record`, to read its fields.
  template <class R>
  static const typename R::ImplType& Impl(const R& record) noexcept {
    return record.holder_.get();
  }
  /// False only for a record that has been moved from.
  template <class R>
  static bool HoldsImpl(const R& record) noexcept {
    return !record.holder_.empty();
  }
};

}  // namespace vemra::iface::Korvel

#endif  // VEMRA_IFACE_KORVEL_RECORD_SUPPORT_H
