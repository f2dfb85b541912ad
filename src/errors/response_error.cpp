/*
 * Ties each Error to the shared response it was made from, and defines the predefined errors, each
 * built on the first call of its function and kept from then on.
 */
#include "errors/response_error.h"

namespace marrick {

// `response` must not be null, as its text is read at once. The text is copied before the pointer
// is moved away; copies of the Error share the one response, so they all report the same address.
Error ResponseError::AsError(std::shared_ptr<const ResponseError> response) {
  Error error(response->Text());
  error.response_ = std::move(response);
  return error;
}

// A local static is initialised once, even when several threads make the first call together.
#define MARRICK_PREDEFINED(name, make)       \
  const Error& name() {                      \
    static const Error error = make;         \
    return error;                            \
  }

MARRICK_PREDEFINED(ErrBadRequest, New400Response("请求发生错误"))
MARRICK_PREDEFINED(ErrInvalidParent, New400Response("无效的父级节点"))
MARRICK_PREDEFINED(ErrNotAllowDeleteWithChild, New400Response("含有子级，不能删除"))
MARRICK_PREDEFINED(ErrNotAllowDelete, New400Response("资源不允许删除"))
MARRICK_PREDEFINED(ErrInvalidUserName, New400Response("无效的用户名"))
MARRICK_PREDEFINED(ErrInvalidPassword, New400Response("无效的密码"))
MARRICK_PREDEFINED(ErrInvalidUser, New400Response("无效的用户"))
MARRICK_PREDEFINED(ErrUserDisable, New400Response("用户被禁用，请联系管理员"))
MARRICK_PREDEFINED(ErrNoPerm, NewResponse(401, 401, "无访问权限"))
MARRICK_PREDEFINED(ErrInvalidToken, NewResponse(401, 401, "令牌失效"))
MARRICK_PREDEFINED(ErrNotToken, NewResponse(401, 401, "未找到令牌"))
MARRICK_PREDEFINED(ErrNotFound, NewResponse(404, 404, "资源不存在"))
MARRICK_PREDEFINED(ErrMethodNotAllow, NewResponse(405, 405, "方法不被允许"))
MARRICK_PREDEFINED(ErrTooManyRequests, NewResponse(429, 429, "请求过于频繁"))
MARRICK_PREDEFINED(ErrInternalServer, NewResponse(500, 500, "服务器发生错误"))

#undef MARRICK_PREDEFINED

}  // namespace marrick
