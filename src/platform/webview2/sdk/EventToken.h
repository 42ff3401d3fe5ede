#pragma once
// WebView2.h includes this Windows SDK header, which mingw-w64 does not ship; the one type
// it needs, as the Windows SDK defines it.
typedef struct EventRegistrationToken {
  __int64 value;
} EventRegistrationToken;
