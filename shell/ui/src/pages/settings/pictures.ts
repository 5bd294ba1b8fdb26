// The picture beside the offer to switch one-time codes on, small enough to
// live in the script: a shield with a keyhole.
export const ENROL_PICTURE =
  'data:image/svg+xml;utf8,' +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" width="96" height="96" viewBox="0 0 96 96">' +
      '<path d="M48 8 L80 20 V46 C80 66 66 80 48 88 C30 80 16 66 16 46 V20 Z" fill="#e6f0ff" stroke="#1677ff" stroke-width="4"/>' +
      '<circle cx="48" cy="42" r="8" fill="#1677ff"/>' +
      '<rect x="44" y="46" width="8" height="16" rx="3" fill="#1677ff"/>' +
      '</svg>',
  );
