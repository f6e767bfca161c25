// The library's out objects over the program's own text and byte buffer: the library hands
// its data to assign(), which copies it into the target.
#pragma once

#include "platform/client/client.h"
#include "runtime/text.h"

namespace lanzhou::middleware {

// `target` must outlive the library call the out object is passed to.
inline CLIENT_TEXT_OUT TextOutFor(CWString* target) {
  return CLIENT_TEXT_OUT{target, [](void* owner, const char16_t* text, size_t length) {
                           static_cast<CWString*>(owner)->assign(text ? text : u"",
                                                                 text ? length : 0);
                         }};
}

inline CLIENT_BYTES_OUT BytesOutFor(CByteBuffer* target) {
  return CLIENT_BYTES_OUT{target, [](void* owner, const uint8_t* data, size_t size) {
                            auto* buffer = static_cast<CByteBuffer*>(owner);
                            if (data == nullptr) size = 0;
                            buffer->assign(data, data + size);
                          }};
}

}  // namespace lanzhou::middleware
