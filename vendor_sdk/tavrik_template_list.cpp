/*
 * Keeps fingerprint templates as owned byte copies tagged with a type, in insertion order, so a
 * template's index is its position in that list. GetTemplate hands out pointers into the list's
 * own storage rather than copies, and Reset empties both the template list and the separately
 * indexed image list. The full-image flag is only stored and read back here. The field descriptor
 * collects name and maximum-size pairs and reports how many it holds.
 */
#include "TAVRIK_SDK.h"
#include "sdk_internal.h"

C_TAVRIK_TemplateList::C_TAVRIK_TemplateList() : impl_(new Impl) {}
C_TAVRIK_TemplateList::~C_TAVRIK_TemplateList() = default;

void C_TAVRIK_TemplateList::SetActiveFullImageRetrieving(bool active) {
  impl_->fullImage = active;
}

bool C_TAVRIK_TemplateList::IsFullImageRetrievingActive() const {
  return impl_->fullImage;
}

int C_TAVRIK_TemplateList::PutTemplate(uint8_t type, uint32_t size, const uint8_t* data,
                                       int32_t& index) {
  // A null or empty buffer is rejected, and index is then left as the caller passed it.
  if (data == nullptr || size == 0) return TAVRIKERR_BADPARAMETER;
  Impl::Entry e;
  e.type = type;
  // The bytes are copied, so the caller may free its buffer once this returns.
  e.data.assign(data, data + size);
  impl_->templates.push_back(std::move(e));
  // The index is the new entry's position: the first template gets 0, the second gets 1.
  index = static_cast<int32_t>(impl_->templates.size() - 1);
  return TAVRIK_OK;
}

int C_TAVRIK_TemplateList::GetTemplate(int32_t index, uint8_t& type, uint32_t& length,
                                       const uint8_t*& data) const {
  // A negative index is rejected before the cast to size_t, which would otherwise turn it into a
  // huge value.
  if (index < 0 || static_cast<size_t>(index) >= impl_->templates.size()) {
    return TAVRIKERR_BADPARAMETER;
  }
  const Impl::Entry& e = impl_->templates[static_cast<size_t>(index)];
  type = e.type;
  length = static_cast<uint32_t>(e.data.size());
  // This points into the list's own storage, so it stops being valid after Reset.
  data = e.data.data();
  return TAVRIK_OK;
}

int C_TAVRIK_TemplateList::GetNbTemplate() const {
  return static_cast<int>(impl_->templates.size());
}

int C_TAVRIK_TemplateList::GetFullImageRetrieving(int32_t index,
                                                  const T_TAVRIK_IMAGE*& image) const {
  if (index < 0 || static_cast<size_t>(index) >= impl_->images.size()) {
    return TAVRIKERR_BADPARAMETER;
  }
  // Images are indexed apart from templates, so this count can differ from GetNbTemplate.
  image = &impl_->images[static_cast<size_t>(index)]->view;
  return TAVRIK_OK;
}

void C_TAVRIK_TemplateList::Reset() {
  impl_->templates.clear();
  impl_->images.clear();
}

C_TAVRIK_FieldDescriptor::C_TAVRIK_FieldDescriptor() : impl_(new Impl) {}
C_TAVRIK_FieldDescriptor::~C_TAVRIK_FieldDescriptor() = default;

int C_TAVRIK_FieldDescriptor::PutField(uint16_t maxSize, const char* name) {
  // An empty name or a zero maxSize is rejected.
  if (name == nullptr || *name == '\0' || maxSize == 0) return TAVRIKERR_BADPARAMETER;
  impl_->fields.emplace_back(name, maxSize);
  return TAVRIK_OK;
}

int C_TAVRIK_FieldDescriptor::GetNbField() const {
  return static_cast<int>(impl_->fields.size());
}
