// Paging of the applications page. The page number is kept when the search
// or the tags change (only a tab change goes back to page 1), so it may lie
// beyond the last page; the buttons are worked out from the numbers alone.

export const PAGE_SIZE = 12;

export interface Paging {
  pages: number;
  footer: string;
  prevDisabled: boolean;
  nextDisabled: boolean;
  homeDisabled: boolean;
}

export function paging(total: number, page: number): Paging {
  const pages = Math.ceil(Math.max(0, total) / PAGE_SIZE);
  return {
    pages,
    footer: `共${total}条记录 ${page}/${pages}页`,
    prevDisabled: page <= 1,
    nextDisabled: pages === 0 || page >= pages,
    homeDisabled: page <= 1,
  };
}
