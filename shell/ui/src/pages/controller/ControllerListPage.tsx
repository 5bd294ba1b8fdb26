import { Button, Form, Input, Modal, Table, Typography } from 'antd';
import { useState } from 'react';
import { newControllerId, readControllers, writeControllers, type ControllerEntry } from '../../session/controllers';
import { isValidControllerUrl } from './addressRule';

type FormValues = Pick<ControllerEntry, 'url' | 'remark'>;

/** The list of controllers a user may pick on the start page. */
export default function ControllerListPage() {
  const [list, setList] = useState<ControllerEntry[]>(() => readControllers());
  const [editing, setEditing] = useState<ControllerEntry | undefined>();
  const [open, setOpen] = useState(false);
  const [form] = Form.useForm<FormValues>();

  const store = (next: ControllerEntry[]) => {
    writeControllers(next);
    setList(next);
  };

  const add = () => {
    form.resetFields();
    setEditing(undefined);
    setOpen(true);
  };
  const edit = (entry: ControllerEntry) => {
    setEditing(entry);
    form.setFieldsValue({ url: entry.url, remark: entry.remark });
    setOpen(true);
  };
  const remove = (entry: ControllerEntry) => store(list.filter((e) => e.id !== entry.id));

  const save = async () => {
    const values = await form.validateFields();
    const entry = { url: values.url, remark: values.remark ?? '' };
    if (editing) store(list.map((e) => (e.id === editing.id ? { ...e, ...entry } : e)));
    else store([...list, { id: newControllerId(), ...entry }]);
    setOpen(false);
    form.resetFields();
    setEditing(undefined);
  };

  return (
    <section className="controller-page" data-testid="controller-page">
      <Button type="primary" onClick={add} data-testid="controller-add">
        添加控制器
      </Button>
      <Table<ControllerEntry>
        rowKey="id"
        dataSource={list}
        pagination={false}
        style={{ marginTop: 16 }}
        columns={[
          { title: '控制器', dataIndex: 'url', width: 300, ellipsis: true },
          { title: '备注', dataIndex: 'remark', width: 300, ellipsis: true },
          {
            title: '操作',
            key: 'actions',
            render: (_, entry) => (
              <>
                <Typography.Link onClick={() => edit(entry)} style={{ marginRight: 12 }}>
                  编辑
                </Typography.Link>
                <Typography.Link type="danger" onClick={() => remove(entry)}>
                  删除
                </Typography.Link>
              </>
            ),
          },
        ]}
      />
      <Modal title="控制器配置" open={open} onOk={() => void save().catch(() => {})} onCancel={() => setOpen(false)} forceRender>
        <Form form={form} layout="vertical" preserve={false}>
          <Form.Item
            label="控制器地址和端口"
            name="url"
            rules={[
              { required: true, message: '请输入正确的控制器' },
              {
                validator: (_, value: string | undefined) =>
                  !value || isValidControllerUrl(value) ? Promise.resolve() : Promise.reject(new Error('请输入正确的控制器')),
              },
            ]}
          >
            <Input placeholder="请输入控制器地址和端口" data-testid="controller-url" />
          </Form.Item>
          <Form.Item label="备注" name="remark">
            <Input placeholder="请输入备注" data-testid="controller-remark" />
          </Form.Item>
        </Form>
      </Modal>
    </section>
  );
}
