// The COM handlers the browser hands to WebView2 (host/windows/win_com.h):
// whatever their lambda throws, nothing unwinds into the caller's frames.

#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "host/windows/win_com.h"

namespace quenwick::host {
namespace {

// An event handler interface of the runtime's shape: IUnknown and one Invoke.
struct ITestHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(int value) = 0;
};
constexpr IID kTestHandlerIid = {
    0x6c1f2f2e, 0x2b7d, 0x4c55, {0x9a, 0x61, 0x0e, 0x5b, 0x73, 0x3a, 0x42, 0x18}};

TEST(ComHandler, AThrowingLambdaAnswersUnexpectedAndNothingUnwinds) {
  struct Row {
    const char* name;
    std::function<HRESULT(int)> invoke;
    HRESULT answer;
  };
  const Row rows[] = {
      {"returns", [](int value) { return value == 7 ? S_FALSE : E_FAIL; }, S_FALSE},
      {"throws a standard exception", [](int) -> HRESULT { throw std::runtime_error("no"); },
       E_UNEXPECTED},
      {"runs out of memory", [](int) -> HRESULT { throw std::bad_alloc(); }, E_UNEXPECTED},
      {"throws anything", [](int) -> HRESULT { throw 42; }, E_UNEXPECTED},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto handler = MakeHandler<ITestHandler>(kTestHandlerIid, row.invoke);
    ASSERT_TRUE(handler);
    HRESULT answer = S_OK;
    EXPECT_NO_THROW(answer = handler->Invoke(7));
    EXPECT_EQ(answer, row.answer);
    // Still a sound COM object afterwards.
    Com<ITestHandler> again = handler.As<ITestHandler>(kTestHandlerIid);
    EXPECT_TRUE(again);
  }
}

}  // namespace
}  // namespace quenwick::host
