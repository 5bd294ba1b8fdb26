// The pages' request cache. Every reply is cached under a key (SWR): a key is
// fetched when a page that uses it is shown, when its parts change, when the
// window regains the focus and when a page asks again (`mutate`). The cached
// value is the reply itself, failures included: the local client never
// throws, so SWR's own error retries never come into play.

import useSWR, { SWRConfiguration } from 'swr';
import type { Resp } from '../service/LocalServiceClient';
import { useAppContext } from '../session/AppContext';
import { PAGE_SIZE } from './apps/paging';
import type { GatewayEntry } from './gateway/gatewayRows';

// Every fetch a page asks for is made: no window in which an answer fetched
// shortly before stands in for a new one (a favourite changed a moment ago
// must show when its tab is opened).
const always = { dedupingInterval: 0 };

export interface Application {
  id: number;
  name: string;
  logo?: string;
  tags?: string[] | null;
  isLike?: boolean;
  accounts?: { id?: number; name?: string; loginUrl?: string }[] | null;
}

export interface AppListQuery {
  page: number;
  name: string;
  property: number;
  tagIds: number[];
}

export interface UserInfo {
  account?: string;
  name?: string;
  mobile?: string;
  email?: string;
  score?: number;
}

// The list's key names every part that changes the answer; the tag ids are
// joined with "-".
export function appListKey(q: AppListQuery) {
  return ['ApplicationList', q.page, q.name, q.property, q.tagIds.join('-')] as const;
}

export type AppListReply = Resp<{ total?: number; applications?: Application[] | null } | null>;

export function useAppList(q: AppListQuery, options?: SWRConfiguration<AppListReply>) {
  const { client } = useAppContext();
  return useSWR(
    appListKey(q),
    () => client.getAppList(q.name, q.tagIds, q.property, q.page, PAGE_SIZE) as Promise<AppListReply>,
    { ...always, ...options },
  );
}

export function useTagList() {
  const { client } = useAppContext();
  return useSWR('TagList', () => client.tagList(), always);
}

export function useUserInfo() {
  const { client } = useAppContext();
  return useSWR('UserInfo', () => client.getUserInfo() as Promise<Resp<UserInfo | null>>, always);
}

export type ApplicationChangeReply = Resp<{ opt?: string; name?: string } | null>;

export function useApplicationChange(options?: SWRConfiguration<ApplicationChangeReply>) {
  const { client } = useAppContext();
  return useSWR('ApplicationUpgrade', () => client.applicationUpgrade() as Promise<ApplicationChangeReply>, { ...always, ...options });
}

export type GatewayListReply = Resp<GatewayEntry[] | null>;

export function useGatewayList(options?: SWRConfiguration<GatewayListReply>) {
  const { client } = useAppContext();
  return useSWR('GatewayList', () => client.gatewayList() as Promise<GatewayListReply>, { ...always, ...options });
}

export function useGatewayPing() {
  const { client } = useAppContext();
  return useSWR('GatewayPing', () => client.gatewayPing() as Promise<GatewayListReply>, always);
}
