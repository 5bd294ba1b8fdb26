// LOCAL STUB
export function useUpdateCheck(): { check(force?: boolean): Promise<boolean> } { throw new Error('stub'); }
