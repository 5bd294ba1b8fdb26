import { message } from 'antd';

/** The component library's transient message at the top of the window. */
export function showError(text: string) {
  void message.error(text);
}

export function showSuccess(text: string) {
  void message.success(text);
}
