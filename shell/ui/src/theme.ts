// One font stack for the whole window: the component library's texts and
// the page's own (title bar, header, version label) read in the same faces.
// Without it the page's own texts take the engine's default, a serif face,
// for every Latin letter. Latin sans faces come first (the desktop's own, then
// Debian's DejaVu Sans), then the Chinese sans faces, then the generic
// sans-serif, so no letter falls through to a serif face.
export const FONT_FAMILY = [
  '-apple-system',
  'BlinkMacSystemFont',
  "'Segoe UI'",
  'Roboto',
  "'Helvetica Neue'",
  'Arial',
  "'Noto Sans'",
  "'DejaVu Sans'",
  "'PingFang SC'",
  "'Microsoft YaHei'",
  "'WenQuanYi Micro Hei'",
  'sans-serif',
  "'Apple Color Emoji'",
  "'Segoe UI Emoji'",
  "'Segoe UI Symbol'",
  "'Noto Color Emoji'",
].join(', ');

export const THEME = { token: { colorPrimary: '#1677ff', fontFamily: FONT_FAMILY } };
