// The product version of this build. It names the versioned directory beside the
// executable that holds the main modules ("<exe dir>\156.0.0.22\quasar.dll"), and it
// is the version in kestrel.exe's version resource. The resource compiler and the
// build scripts read this file too, so it holds preprocessor definitions only.
#ifndef QUASAR_APP_KESTREL_VERSION_H_
#define QUASAR_APP_KESTREL_VERSION_H_

#define KESTREL_VERSION_MAJOR 156
#define KESTREL_VERSION_MINOR 0
#define KESTREL_VERSION_BUILD 0
#define KESTREL_VERSION_PATCH 22
#define KESTREL_VERSION_STRING "156.0.0.22"
#define KESTREL_VERSION_WSTRING L"156.0.0.22"

#endif  // QUASAR_APP_KESTREL_VERSION_H_
