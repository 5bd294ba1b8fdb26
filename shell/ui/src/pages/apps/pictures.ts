// The built-in application picture, small enough to live in the script: a
// grey rounded tile with four squares.
export const DEFAULT_APP_PICTURE =
  'data:image/svg+xml;utf8,' +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40" viewBox="0 0 40 40">' +
      '<rect width="40" height="40" rx="8" fill="#e6f0ff"/>' +
      '<rect x="9" y="9" width="9" height="9" rx="2" fill="#1677ff"/>' +
      '<rect x="22" y="9" width="9" height="9" rx="2" fill="#69a4ff"/>' +
      '<rect x="9" y="22" width="9" height="9" rx="2" fill="#69a4ff"/>' +
      '<rect x="22" y="22" width="9" height="9" rx="2" fill="#1677ff"/>' +
      '</svg>',
  );
