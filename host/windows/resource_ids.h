#pragma once
// Resource names shared by quenwick.rc and the code that loads them.

#define MAINICON_NAME L"MAINICON"
#define IDR_LOADING_GIF 101
