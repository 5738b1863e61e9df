#!/bin/sh
# g++ 12 miscompiles two coroutine patterns without a word: a co_await inside a condition
# ("if (co_await ...)", "while (auto x = co_await ...)", and a test assertion such as
# "EXPECT_TRUE(co_await ...)", whose macro is a condition), and a temporary inside a co_await
# expression: a braced one ("co_await f({a, b})") or a lambda ("co_await eventually([&] {...})").
# Lists every such line of the C++ sources under the given folder and fails when there is one.
#   coroutine_traps.sh <source folder>
set -eu
hits=$(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' \
  '(if|while) *\((auto [^=]*= *)?co_await|(EXPECT|ASSERT)_[A-Z_]+\(\(?co_await|co_await [^;]*[A-Za-z0-9_>]\(\{|co_await [^;]*[(,] *\[[&=A-Za-z0-9_, ]*\] *(\(|\{|mutable)' "$1" || true)
if [ -n "$hits" ]; then
  echo "$hits"
  echo "co_await into a named variable first, and pass named arguments (g++ 12 miscompiles these)."
  exit 1
fi
echo "no coroutine traps"
