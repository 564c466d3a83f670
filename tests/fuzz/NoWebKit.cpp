// Built as an empty libwebkit2gtk-4.1.so that the fuzz executables find first (their run path):
// JUCE's web view then finds none of WebKit's functions, counts WebKit as missing and starts no
// web view process, so the editors that the fuzz cases make by the thousand stay cheap.
// Nothing of the editor that the cases check depends on the web view's process.
